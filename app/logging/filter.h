#pragma once

// Level filters over record targets. A filter is a list of directives, each "level" or
// "target=level"; a record passes when its level reaches the level of the most specific
// directive whose target is the record's target or one of its `::` ancestors.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace quarvel::app {

// The environment variable the filter is read from.
inline constexpr const char* log_filter_env = "SPDLOG_LEVEL";

struct LogDirective {
  std::optional<std::string> target;  // none: applies to every target
  std::optional<log::Level> level;    // none: "off", nothing passes

  bool operator==(const LogDirective&) const = default;
};

class LevelFilter {
 public:
  // Parses comma-separated directives. Blanks around a directive and empty entries are
  // ignored. Levels are trace, debug, info, warn (or warning), error and off, in any case.
  // A target is made of ASCII letters, digits, "_", "-", "." and ":". Returns nothing when
  // any directive fails, or when there is no directive at all.
  static std::optional<LevelFilter> parse(std::string_view text);

  // Later directives win over earlier ones for the same target.
  void add(LogDirective directive);

  bool enabled(log::Level level, std::string_view target) const;

  const std::vector<LogDirective>& directives() const { return directives_; }

  // The directives written back as text, e.g. "info,quarvel_lib=debug".
  std::string to_string() const;

 private:
  std::vector<LogDirective> directives_;
};

// Targets of libraries that are always held to ERROR, whatever the environment says.
const std::vector<std::string>& error_only_targets();

// The filter from the environment variable's value (none: unset), or "info" when it is unset
// or invalid, followed by the error-only directives.
LevelFilter build_log_filter(std::optional<std::string_view> env_value);

// Reads the environment variable itself.
LevelFilter build_log_filter();

}  // namespace quarvel::app
