/*
 * Turns a page's log call into one record of the native logger. The decoder at the end checks the
 * JSON arguments, by member name or by position, and fills a FrontendLogRequest; frontend_log then
 * cleans the target, shortens the texts and picks the level. Refusals happen only while decoding:
 * once a request exists, a record goes to the logger whatever its strings hold. The functions
 * share constants but no mutable state.
 */
#include "app/frontend_log.h"

#include <utility>

#include "common/utf8_chars.h"
#include "log/log.h"

namespace quarvel::app {

namespace {

constexpr std::string_view kFrontendTarget = "frontend";

// Plain range checks do not depend on the C locale, and a negative char simply fails them, where
// std::isalnum would be undefined.
bool is_target_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

}  // namespace

std::string sanitize_log_target(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = common::utf8_char_at(text, pos).length;
    // "a/é" becomes "a__": the slash fails the test, and the two-byte é is one character, so it
    // costs one underscore.
    out += (len == 1 && is_target_char(text[pos])) ? text[pos] : '_';
    pos += len;
  }
  return out;
}

std::string truncate_log_text(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t kept = 0; kept < limit && pos < text.size(); ++kept)
    pos += common::utf8_char_at(text, pos).length;
  // With limit 2, "aéb" stops at byte 3 of 4 and is cut after the é, while "aé" also stops at 3,
  // its end, and returns unmarked. The marker comes on top of the limit.
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += kTruncatedMarker;
  return out;
}

void frontend_log(const FrontendLogRequest& request) {
  const std::string_view trimmed = common::trim_unicode_white_space(request.target);
  // Trimming comes first, since sanitizing would turn outer spaces into underscores: " app/ui "
  // gives "frontend::app_ui", and a blank target gives "frontend::unknown".
  const std::string frontend_target = trimmed.empty() ? std::string("frontend::unknown")
                                                      : "frontend::" + sanitize_log_target(trimmed);
  const std::string message = truncate_log_text(request.message, kFrontendMessageLimit);
  std::optional<std::string> context;
  if (request.context) context = truncate_log_text(*request.context, kFrontendContextLimit);

  // Line breaks and control characters in these texts are escaped by the logger itself.
  const std::string& level = request.level;
  if (context) {
    // The page's name travels as a field while the logger's own target stays constant, so the page
    // cannot choose that target.
    const log::Fields fields{log::str("frontend_target", frontend_target),
                             log::str("context", *context)};
    if (level == "debug") return log::debug(kFrontendTarget, message, fields);
    if (level == "info") return log::info(kFrontendTarget, message, fields);
    if (level == "warn") return log::warn(kFrontendTarget, message, fields);
    if (level == "error") return log::error(kFrontendTarget, message, fields);
  } else {
    const log::Fields fields{log::str("frontend_target", frontend_target)};
    if (level == "debug") return log::debug(kFrontendTarget, message, fields);
    if (level == "warn") return log::warn(kFrontendTarget, message, fields);
    if (level == "error") return log::error(kFrontendTarget, message, fields);
  }
  // "info" without a context, and every level word we do not know: the context is left out.
  log::info(kFrontendTarget, message, {log::str("frontend_target", frontend_target)});
}

}  // namespace quarvel::app

namespace quarvel::shell::args {

namespace {

constexpr std::string_view kExpected = "struct FrontendLogRequest";
constexpr std::string_view kExpectedArray = "struct FrontendLogRequest with 4 elements";

[[nodiscard]] Result<std::optional<std::string>> decode_context(const Json& v) {
  return Decoder<std::optional<std::string>>::decode(v);
}

[[nodiscard]] Result<app::FrontendLogRequest> decode_object(const Json& value) {
  std::optional<std::string> level, target, message;
  std::optional<std::string> context;
  for (const auto& [key, member] : value.items()) {
    std::optional<std::string>* slot = key == "level"     ? &level
                                       : key == "target"  ? &target
                                       : key == "message" ? &message
                                                          : nullptr;
    if (slot != nullptr) {
      auto text = Decoder<std::string>::decode(member);
      if (!text) return std::unexpected(text.error());
      *slot = std::move(*text);
    } else if (key == "context") {
      auto ctx = decode_context(member);
      if (!ctx) return std::unexpected(ctx.error());
      context = std::move(*ctx);
    }
  }
  // Optionals tell an absent member from an empty string, which passes here. Unknown members were
  // skipped above, and a wrongly typed one is refused before any missing one.
  if (!level) return std::unexpected(missing_field("level"));
  if (!target) return std::unexpected(missing_field("target"));
  if (!message) return std::unexpected(missing_field("message"));
  return app::FrontendLogRequest{std::move(*level), std::move(*target), std::move(*message),
                                 std::move(context)};
}

[[nodiscard]] Result<app::FrontendLogRequest> decode_array(const Json& value) {
  app::FrontendLogRequest out;
  std::string* texts[] = {&out.level, &out.target, &out.message};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i >= value.size()) return std::unexpected(invalid_length(i, kExpectedArray));
    auto text = Decoder<std::string>::decode(value[i]);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  // Three elements are refused with length 3: unlike the object form, the array form cannot leave
  // the context out.
  if (value.size() < 4) return std::unexpected(invalid_length(value.size(), kExpectedArray));
  auto ctx = decode_context(value[3]);
  if (!ctx) return std::unexpected(ctx.error());
  out.context = std::move(*ctx);
  // Surplus is checked last, so a bad element among the first four is reported ahead of the
  // length.
  if (value.size() != 4) return std::unexpected(invalid_length(value.size(), kExpectedArray));
  return out;
}

}  // namespace

Result<app::FrontendLogRequest> Decoder<app::FrontendLogRequest>::decode(const Json& value) {
  if (value.is_object()) return decode_object(value);
  if (value.is_array()) return decode_array(value);
  return std::unexpected(invalid_type(value, kExpected));
}

}  // namespace quarvel::shell::args
