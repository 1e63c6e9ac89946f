#include "log/log.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/text.h"

#ifndef QUARVEL_SOURCE_DIR
#define QUARVEL_SOURCE_DIR ""
#endif

namespace quarvel::log {

namespace {

thread_local std::vector<const SpanInfo*> open_spans;

// A value written between double quotes also has its own quotes escaped, so outside text
// cannot close the value early and make up fields after it.
std::string escape_value(std::string_view value, bool quoted) {
  std::string out = common::escape_control(value);
  if (!quoted) return out;
  std::string result;
  result.reserve(out.size());
  for (char c : out) {
    if (c == '"') result += '\\';
    result += c;
  }
  return result;
}

// Line feeds at the very end of a message, with nothing written after them on the line, add
// blank lines but cannot start a made-up record; the start banner relies on keeping them.
// Everything else, and any line break in the middle, is escaped.
std::string escape_message(std::string_view message, bool has_fields) {
  if (has_fields) return common::escape_control(message);
  std::size_t end = message.size();
  while (end > 0 && message[end - 1] == '\n') --end;
  std::string out = common::escape_control(message.substr(0, end));
  out.append(message.size() - end, '\n');
  return out;
}

}  // namespace

namespace {

// "a/b/../c" as "a/c"; ".." that climbs above the start is kept, as is a leading "/".
std::string without_climbs(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t climbs = 0;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (parts.empty())
        ++climbs;
      else
        parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < climbs; ++i) out += "../";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string source_file_display(std::string_view given) {
  // A unity batch of the build includes its sources by paths relative to itself
  // (build/<preset>/<dir>/CMakeFiles/<target>.dir/Unity/../../...).
  std::string normal;
  std::string_view file = given;
  if (given.find("/../") != std::string_view::npos) {
    normal = without_climbs(given);
    file = normal;
  }
  constexpr std::string_view root = QUARVEL_SOURCE_DIR;
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  // A build may name sources relative to its build folder (a compiler cache does so to share
  // objects between checkouts); show those from the source root too.
  while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
  // Headers are reached through the build folder's include roots,
  // include-roots/<kind>/<library>/<path from the top of the tree>.
  constexpr std::string_view roots = "include-roots/";
  if (auto at = file.find(roots); at != std::string_view::npos) {
    std::string_view rest = file.substr(at + roots.size());
    for (int part = 0; part < 2 && rest.find('/') != std::string_view::npos; ++part)
      rest.remove_prefix(rest.find('/') + 1);
    file = rest;
  }
  return std::string(file);
}

// ---------------------------------------------------------------------------------------------

Span::Span(Level level, std::string target, std::string name)
    : info_{level, std::move(target), std::move(name)} {
  open_spans.push_back(&info_);
}

Span::~Span() {
  // Spans close in reverse order of opening on their thread; tolerate a misuse anyway.
  for (auto it = open_spans.rbegin(); it != open_spans.rend(); ++it) {
    if (*it == &info_) {
      open_spans.erase(std::next(it).base());
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------

struct Dispatcher::Installed {
  std::vector<OutputPtr> outputs;
};

Dispatcher::Dispatcher(std::size_t pending_limit) : pending_limit_(pending_limit) {}
Dispatcher::~Dispatcher() = default;

Dispatcher& Dispatcher::global() {
  // Never destroyed: threads may still log while static objects are torn down at exit.
  static Dispatcher* const instance = new Dispatcher();
  return *instance;
}

bool Dispatcher::installed() const {
  return installed_.load(std::memory_order_acquire) != nullptr;
}

bool Dispatcher::install(std::vector<OutputPtr> outputs) {
  std::lock_guard lock(mutex_);
  if (installed_.load(std::memory_order_acquire) != nullptr) return false;
  auto fresh = std::make_unique<const Installed>(Installed{std::move(outputs)});

  // Replay while holding the lock: writers arriving meanwhile wait for it and then find the
  // outputs published, so the early records stay ahead of everything written later.
  for (const Record& record : pending_) deliver(*fresh, record);
  if (dropped_ > 0) {
    Record note;
    note.time = std::chrono::system_clock::now();
    note.level = Level::warn;
    note.target = "quarvel_log";
    note.message = "Log records written before logging was installed were dropped";
    note.fields = {field("dropped", dropped_), field("kept", pending_.size())};
    const auto here = std::source_location::current();
    note.file = source_file_display(here.file_name());
    note.line = here.line();
    deliver(*fresh, note);
  }
  pending_.clear();
  pending_.shrink_to_fit();
  dropped_ = 0;

  owned_ = std::move(fresh);
  installed_.store(owned_.get(), std::memory_order_release);
  return true;
}

void Dispatcher::deliver(const Installed& installed, const Record& record) const {
  for (const auto& output : installed.outputs) {
    try {
      if (output->enabled(record.level, record.target)) output->write(record);
    } catch (...) {
      // A failing output must never take the logging thread down with it.
    }
  }
}

void Dispatcher::write(Level level, std::string_view target, std::string_view message,
                       const Fields& fields, std::source_location where) {
  if (const Installed* outputs = installed_.load(std::memory_order_acquire)) {
    bool wanted = false;
    for (const auto& output : outputs->outputs) {
      try {
        wanted = wanted || output->enabled(level, target);
      } catch (...) {
      }
    }
    if (!wanted) return;
  }

  Record record;
  record.time = std::chrono::system_clock::now();
  record.level = level;
  record.target = std::string(target);
  record.message = std::string(message);
  record.fields = fields;
  record.file = source_file_display(where.file_name());
  record.line = where.line();
  record.spans.reserve(open_spans.size());
  for (const SpanInfo* span : open_spans) record.spans.push_back(*span);
  write(std::move(record));
}

void Dispatcher::write(Record record) {
  record.target = common::escape_control(record.target);
  record.message = escape_message(record.message, !record.fields.empty());
  for (Field& f : record.fields) {
    f.key = common::escape_control(f.key);
    f.value = escape_value(f.value, f.quoted);
  }
  submit(std::move(record));
}

void Dispatcher::submit(Record record) {
  if (const Installed* outputs = installed_.load(std::memory_order_acquire)) {
    deliver(*outputs, record);
    return;
  }
  std::unique_lock lock(mutex_);
  if (const Installed* outputs = installed_.load(std::memory_order_acquire)) {
    lock.unlock();
    deliver(*outputs, record);
    return;
  }
  if (pending_.size() < pending_limit_)
    pending_.push_back(std::move(record));
  else
    ++dropped_;
}

// ---------------------------------------------------------------------------------------------

void write(Level level, std::string_view target, std::string_view message, const Fields& fields,
           std::source_location where) {
  Dispatcher::global().write(level, target, message, fields, where);
}

bool install(std::vector<OutputPtr> outputs) {
  return Dispatcher::global().install(std::move(outputs));
}

bool installed() {
  return Dispatcher::global().installed();
}

}  // namespace quarvel::log
