#pragma once

// How the gateway writes its log lines: every message starts with "[Gateway] " and carries its
// values inside the text; optional values read Some(...) or None.

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.h"

namespace quarvel::gateway {

inline constexpr const char* kLibTarget = "gateway::lib";
inline constexpr const char* kManagerTarget = "gateway::manager";
inline constexpr const char* kProcessTarget = "gateway::process";
inline constexpr const char* kPathsTarget = "gateway::paths";
inline constexpr const char* kWorkspaceTarget = "gateway::workspace";
inline constexpr const char* kStdoutTarget = "gateway::stdout";
inline constexpr const char* kStderrTarget = "gateway::stderr";

template <class T>
std::string opt(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_convertible_v<T, std::string_view>) {
    return fmt::format("Some(\"{}\")", std::string_view(*value));
  } else {
    return fmt::format("Some({})", *value);
  }
}

// Milliseconds since `since`, as the log lines report durations.
inline long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

inline const char* yes_no(bool v) {
  return v ? "true" : "false";
}

template <class... A>
void gw_log(log::Level level, std::string_view target, std::source_location where,
            fmt::format_string<A...> format, A&&... args) {
  log::write(level, target, "[Gateway] " + fmt::format(format, std::forward<A>(args)...), {},
             where);
}

// Macros only so that each line keeps the source location of its call.

#define GW_DEBUG(target, ...)                                      \
  ::quarvel::gateway::gw_log(::quarvel::log::Level::debug, target, \
                             std::source_location::current(), __VA_ARGS__)
#define GW_INFO(target, ...)                                                                       \
  ::quarvel::gateway::gw_log(::quarvel::log::Level::info, target, std::source_location::current(), \
                             __VA_ARGS__)
#define GW_WARN(target, ...)                                                                       \
  ::quarvel::gateway::gw_log(::quarvel::log::Level::warn, target, std::source_location::current(), \
                             __VA_ARGS__)
#define GW_ERROR(target, ...)                                      \
  ::quarvel::gateway::gw_log(::quarvel::log::Level::error, target, \
                             std::source_location::current(), __VA_ARGS__)

}  // namespace quarvel::gateway
