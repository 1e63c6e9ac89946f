#include "app/logging/daily_file_sink.h"

#include <fmt/format.h>

namespace quarvel::app {

std::string daily_file_name(std::string_view prefix, std::string_view suffix,
                            std::chrono::system_clock::time_point time) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
  return fmt::format("{}.{:04}-{:02}-{:02}.{}", prefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     suffix);
}

UtcDailyFileSink::UtcDailyFileSink(std::filesystem::path folder, std::string prefix,
                                   std::string suffix, Clock clock)
    : folder_(std::move(folder)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  open_for(std::chrono::floor<std::chrono::days>(clock_()));
}

std::filesystem::path UtcDailyFileSink::current_file() {
  std::lock_guard lock(mutex_);
  return path_;
}

void UtcDailyFileSink::open_for(std::chrono::sys_days day) {
  const auto path = folder_ / daily_file_name(prefix_, suffix_, day);
  file_ = platform::File();
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  // Opened by the platform layer, which keeps it from every child process we start.
  auto opened = platform::File::open_append(path.string());
  if (!opened)
    throw spdlog::spdlog_ex("Failed opening file " + path.string() + " for writing",
                            opened.error().value());
  // Only a successful open moves the day on, so a failed roll is retried by the next record.
  file_ = std::move(*opened);
  path_ = path;
  day_ = day;
}

void UtcDailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  const auto today = std::chrono::floor<std::chrono::days>(clock_());
  if (today != day_ || !file_.is_open()) open_for(today);
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  // Written straight to the system: nothing stays buffered here to be flushed.
  if (auto ec = file_.write_all(buf.data(), buf.size()))
    throw spdlog::spdlog_ex("Failed writing to file " + path_.string(), ec.value());
}

void UtcDailyFileSink::flush_() {}

}  // namespace quarvel::app
