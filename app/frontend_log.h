#pragma once

// Brings the page's log calls into the native log. The page is outside input as far as the log
// is concerned: a runaway script must not fill the disk with megabyte records, and a target name
// must not be able to break a line or slip past a filter rule, so both are bounded here.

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
// Tells the reader that what precedes it is not the whole text.
inline constexpr std::string_view kTruncatedMarker = "\u2026 [truncated]";

// Replaces rather than drops what it does not keep, one "_" per character, so distinct targets
// stay distinct in most cases and their length is what the page sent.
std::string sanitize_log_target(std::string_view text);

// The first `limit` characters, followed by the marker when anything was cut off.
std::string truncate_log_text(std::string_view text, std::size_t limit);

// Never fails: logging must not turn into an error the page has to handle.
void frontend_log(const FrontendLogRequest& request);

}  // namespace quarvel::app

namespace quarvel::shell::args {

// Accepts the object form (members level, target, message and an optional context) and the
// array form of exactly four elements; refusals carry the decoder's message.
template <>
struct Decoder<app::FrontendLogRequest> {
  [[nodiscard]] static Result<app::FrontendLogRequest> decode(const Json& value);
};

}  // namespace quarvel::shell::args
