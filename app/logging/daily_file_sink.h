#pragma once

// A file sink that starts a new file with the first record of each UTC day. Files are named
// "<prefix>.<YYYY-MM-DD>.<suffix>", are appended to, never removed and never capped in size.
// Each record is written and flushed from the thread that logs it. The file is never inherited
// by a child process.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "platform/file_system.h"

namespace quarvel::app {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "<prefix>.<YYYY-MM-DD>.<suffix>" for the UTC day of `time`.
std::string daily_file_name(std::string_view prefix, std::string_view suffix,
                            std::chrono::system_clock::time_point time);

class UtcDailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (creating it if needed) the file of the current day; throws spdlog::spdlog_ex when
  // it cannot. A null clock means the system clock.
  UtcDailyFileSink(std::filesystem::path folder, std::string prefix, std::string suffix,
                   Clock clock = {});

  // The file now open.
  std::filesystem::path current_file();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void open_for(std::chrono::sys_days day);

  std::filesystem::path folder_;
  std::string prefix_;
  std::string suffix_;
  Clock clock_;
  std::chrono::sys_days day_{};
  std::filesystem::path path_;
  platform::File file_;
};

}  // namespace quarvel::app
