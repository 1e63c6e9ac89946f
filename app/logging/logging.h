#pragma once

// Installs the process-wide logger's two outputs: the console (standard output, coloured,
// with source locations) and a daily file in the log folder, each with its own level filter.

#include <spdlog/common.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/logging/daily_file_sink.h"
#include "app/logging/filter.h"
#include "app/logging/format.h"
#include "log/log.h"

namespace quarvel::app {

// An output that filters records by level and target, lays them out as lines and hands the
// lines to an spdlog sink.
class SinkOutput final : public log::Output {
 public:
  SinkOutput(LevelFilter filter, LineStyle style, spdlog::sink_ptr sink);

  bool enabled(log::Level level, std::string_view target) const override;
  void write(const log::Record& record) override;

 private:
  LevelFilter filter_;
  LineStyle style_;
  spdlog::sink_ptr sink_;
  std::atomic<bool> failure_reported_{false};
};

// What a caller may replace; the defaults are the real ones.
struct LoggingOptions {
  log::Dispatcher* dispatcher = nullptr;                 // null: the process-wide one
  Clock clock;                                           // null: the system clock
  std::function<std::optional<std::string>()> read_env;  // null: reads the filter variable
  spdlog::sink_ptr console;                              // null: standard output
  // null: colour only when standard output is a terminal and NO_COLOR is unset or empty.
  std::optional<bool> console_colour;
};

// Whether console lines are coloured by default: a terminal, and no NO_COLOR wish.
bool default_console_colour();

inline constexpr const char* log_file_prefix = "quarvel";
inline constexpr const char* log_file_suffix = "log";

// Installs logging once per dispatcher; later calls change nothing. When the daily file
// cannot be opened, or `folder` is empty, the console alone is installed and the failure is
// logged there.
void init_logging(const std::filesystem::path& folder, const LoggingOptions& options = {});

}  // namespace quarvel::app
