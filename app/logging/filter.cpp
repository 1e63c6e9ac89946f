#include "app/logging/filter.h"

#include <algorithm>
#include <cstdlib>

#include "platform/environment.h"

namespace quarvel::app {

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Outer optional: recognised; inner: the level, none for "off".
std::optional<std::optional<log::Level>> parse_level(std::string_view text) {
  const std::string word = lower(text);
  if (word == "trace") return std::optional{log::Level::trace};
  if (word == "debug") return std::optional{log::Level::debug};
  if (word == "info") return std::optional{log::Level::info};
  if (word == "warn" || word == "warning") return std::optional{log::Level::warn};
  if (word == "error") return std::optional{log::Level::error};
  if (word == "off") return std::optional<log::Level>{};
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
  });
}

// `ancestor` covers `target` when they are equal or `target` lies beneath it in the module
// path: "quarvel_lib" covers "quarvel_lib::commands" but not "quarvel_library".
bool covers(std::string_view ancestor, std::string_view target) {
  if (!target.starts_with(ancestor)) return false;
  return target.size() == ancestor.size() || target.substr(ancestor.size()).starts_with("::");
}

const char* level_name(std::optional<log::Level> level) {
  if (!level) return "off";
  switch (*level) {
    case log::Level::trace:
      return "trace";
    case log::Level::debug:
      return "debug";
    case log::Level::info:
      return "info";
    case log::Level::warn:
      return "warn";
    case log::Level::error:
      return "error";
  }
  return "off";
}

}  // namespace

std::optional<LevelFilter> LevelFilter::parse(std::string_view text) {
  LevelFilter filter;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      LogDirective directive;
      std::string_view level_text = item;
      if (eq != std::string_view::npos) {
        const std::string_view target = trim(item.substr(0, eq));
        if (!valid_target(target)) return std::nullopt;
        directive.target = std::string(target);
        level_text = trim(item.substr(eq + 1));
      }
      const auto level = parse_level(level_text);
      if (!level) return std::nullopt;
      directive.level = *level;
      filter.add(std::move(directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

void LevelFilter::add(LogDirective directive) {
  std::erase_if(directives_, [&](const LogDirective& d) { return d.target == directive.target; });
  directives_.push_back(std::move(directive));
}

bool LevelFilter::enabled(log::Level level, std::string_view target) const {
  // Targets not named by any directive fall back to "info" when no level-only directive
  // says otherwise, so naming one module does not silence the rest.
  std::optional<log::Level> threshold = log::Level::info;
  std::size_t best = 0;
  bool have_target_match = false;
  for (const LogDirective& d : directives_) {
    if (!d.target) {
      if (!have_target_match) threshold = d.level;
      continue;
    }
    if (covers(*d.target, target) && (!have_target_match || d.target->size() >= best)) {
      have_target_match = true;
      best = d.target->size();
      threshold = d.level;
    }
  }
  return threshold && level >= *threshold;
}

std::string LevelFilter::to_string() const {
  std::string out;
  for (const LogDirective& d : directives_) {
    if (!out.empty()) out += ',';
    if (d.target) out += *d.target + "=";
    out += level_name(d.level);
  }
  return out;
}

const std::vector<std::string>& error_only_targets() {
  // An audio-decoding library (core, MP3 bundle, WAV format, PCM codec) and a machine-learning
  // inference runtime (root and its logging target). Neither is linked into this program, so
  // these change nothing today; they stay so that bringing either in does not flood the log.
  static const std::vector<std::string> targets = {
      "audio_decode",      "audio_decode::mp3", "audio_decode::wav",
      "audio_decode::pcm", "inference",         "inference::logging",
  };
  return targets;
}

LevelFilter build_log_filter(std::optional<std::string_view> env_value) {
  std::optional<LevelFilter> base;
  if (env_value) base = LevelFilter::parse(*env_value);
  LevelFilter filter = base ? std::move(*base) : *LevelFilter::parse("info");
  for (const std::string& target : error_only_targets())
    filter.add(LogDirective{target, log::Level::error});
  return filter;
}

LevelFilter build_log_filter() {
  const auto value = platform::get_env(log_filter_env);
  return build_log_filter(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

}  // namespace quarvel::app
