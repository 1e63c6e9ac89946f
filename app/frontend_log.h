#pragma once

// The front end's log records, written into the process-wide logger under the target
// "frontend". What the front end can put on a log line is bounded: message and context are cut
// to a fixed number of characters, and its own target name is reduced to a safe character set.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shell/args.h"
#include "shell/json.h"

namespace quarvel::app {

struct FrontendLogRequest {
  std::string level;  // "debug", "info", "warn" or "error"; anything else is written as INFO
  std::string target;
  std::string message;
  std::optional<std::string> context;
};

inline constexpr std::size_t kFrontendMessageLimit = 512;
inline constexpr std::size_t kFrontendContextLimit = 4096;
// U+2026, a blank and "[truncated]": 13 characters.
inline constexpr std::string_view kTruncatedMarker = "\u2026 [truncated]";

// Keeps ASCII letters, digits, "-", ".", ":" and "_"; every other character (a multi-byte
// one included) becomes one "_", so the result has as many characters as the input.
std::string sanitize_log_target(std::string_view text);

// The first `limit` characters, followed by the marker when anything was cut off.
std::string truncate_log_text(std::string_view text, std::size_t limit);

// Writes one record (or none, when the logger's filter drops it). Never fails.
void frontend_log(const FrontendLogRequest& request);

}  // namespace quarvel::app

namespace quarvel::shell::args {

// Accepts the object form (members level, target, message and an optional context) and the
// array form of exactly four elements; refusals carry the decoder's message.
template <>
struct Decoder<app::FrontendLogRequest> {
  static Result<app::FrontendLogRequest> decode(const Json& value);
};

}  // namespace quarvel::shell::args
