/*
 * Connects the application's log dispatcher to spdlog sinks, in both directions. init_logging
 * gives the dispatcher a console output and, if it can be opened, a daily file output; each
 * SinkOutput filters records, formats them and passes the finished line to its sink. For the
 * process-wide dispatcher, spdlog's default logger is also replaced, so that messages sent to it
 * enter the dispatcher as records. Outputs must be installed before the bridge is set up and
 * before a file failure is reported.
 */
#include "app/logging/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <source_location>

#include "platform/console.h"
#include "platform/environment.h"

namespace quarvel::app {

namespace {

// Lies beneath "quarvel_lib", so a directive for that target covers these records too.
constexpr std::string_view own_target = "quarvel_lib::logging";

spdlog::level::level_enum to_spdlog(log::Level level) {
  switch (level) {
    case log::Level::trace:
      return spdlog::level::trace;
    case log::Level::debug:
      return spdlog::level::debug;
    case log::Level::info:
      return spdlog::level::info;
    case log::Level::warn:
      return spdlog::level::warn;
    case log::Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Our lines are complete when they reach a sink; the sink only writes them out.
std::unique_ptr<spdlog::formatter> pass_through() {
  // The empty last argument is the line ending: format_line has already added the line feed, and
  // the default one would leave a blank line after each record.
  return std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "");
}

// Libraries that log through spdlog's default logger reach our outputs through this sink.
class ForwardSink final : public spdlog::sinks::sink {
 public:
  // Holds only a reference, and the default logger keeps this sink alive, so the dispatcher must
  // live as long as that logger does.
  explicit ForwardSink(log::Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

  void log(const spdlog::details::log_msg& msg) override {
    log::Record record;
    record.time = msg.time;
    switch (msg.level) {
      case spdlog::level::trace:
        record.level = log::Level::trace;
        break;
      case spdlog::level::debug:
        record.level = log::Level::debug;
        break;
      case spdlog::level::info:
        record.level = log::Level::info;
        break;
      case spdlog::level::warn:
        record.level = log::Level::warn;
        break;
      case spdlog::level::err:
      // Records have no level above error, so critical is folded into it.
      case spdlog::level::critical:
        record.level = log::Level::error;
        break;
      // Values that are not message levels, such as off, produce no record.
      default:
        return;
    }
    // The bridged default logger is created with an empty name, so its messages get the target
    // "spdlog"; a directive such as "spdlog=warn" controls them.
    record.target = msg.logger_name.size()
                        ? std::string(msg.logger_name.data(), msg.logger_name.size())
                        : std::string("spdlog");
    record.message.assign(msg.payload.data(), msg.payload.size());
    if (msg.source.filename) record.file = log::source_file_display(msg.source.filename);
    // Zero stands for an unknown line, which format_line leaves out.
    record.line = static_cast<std::uint32_t>(msg.source.line > 0 ? msg.source.line : 0);
    dispatcher_.write(std::move(record));
  }
  void flush() override {}
  // Layout requests are ignored because the raw payload is forwarded and laid out later by
  // format_line.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  log::Dispatcher& dispatcher_;
};

void bridge_spdlog_default_logger(log::Dispatcher& dispatcher) {
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>(dispatcher));
  // A new spdlog logger starts at info, which would drop debug and trace messages before the
  // outputs' own filters could judge them.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

std::optional<std::string> read_filter_env() {
  return platform::get_env(log_filter_env);
}

}  // namespace

SinkOutput::SinkOutput(LevelFilter filter, LineStyle style, spdlog::sink_ptr sink)
    : filter_(std::move(filter)), style_(style), sink_(std::move(sink)) {
  // Replaces whatever formatter the sink had, including that of a console sink supplied by the
  // caller.
  sink_->set_formatter(pass_through());
}

bool SinkOutput::enabled(log::Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void SinkOutput::write(const log::Record& record) {
  // Spans are judged by their own level and target, not the record's. Under "info", an info record
  // inside a debug span is printed without that span's name.
  const std::string line = format_line(record, style_, [this](const log::SpanInfo& span) {
    return filter_.enabled(span.level, span.target);
  });
  // The message only views `line` and the record's target, so both must stay alive until the sink
  // returns. It goes straight to the sink rather than through an spdlog logger, so a bridged
  // record does not come round again.
  const spdlog::details::log_msg msg(record.time, spdlog::source_loc{}, record.target,
                                     to_spdlog(record.level), line);
  try {
    // The daily file sink throws when it cannot open the new day's file or write to it; catching
    // that here keeps it from reaching the code that logged.
    sink_->log(msg);
  } catch (const std::exception& e) {
    // Said once on standard error: the logger cannot report its own failure through itself.
    if (!failure_reported_.exchange(true))
      std::fprintf(stderr, "quarvel: a log output failed and records may be missing: %s\n",
                   e.what());
  }
}

bool default_console_colour() {
  // NO_COLOR set to anything but the empty text turns colour off.
  auto no_colour = platform::get_env("NO_COLOR");
  if (no_colour && !no_colour->empty()) return false;
  return platform::stdout_is_terminal();
}

void init_logging(const std::filesystem::path& folder, const LoggingOptions& options) {
  // Two concurrent first calls must not both build outputs and open files.
  static std::mutex init_mutex;
  std::lock_guard lock(init_mutex);

  const bool global = options.dispatcher == nullptr;
  log::Dispatcher& dispatcher = global ? log::Dispatcher::global() : *options.dispatcher;
  // Checked before any output is built, so a repeated call opens no file and leaves the
  // environment unread.
  if (dispatcher.installed()) return;

  const auto& read_env = options.read_env ? options.read_env : read_filter_env;
  // Called once per output, giving each its own copy of the filter.
  const auto filter = [&] {
    const auto value = read_env();
    return build_log_filter(value ? std::optional<std::string_view>(*value) : std::nullopt);
  };

  spdlog::sink_ptr console =
      options.console ? options.console : std::make_shared<spdlog::sinks::stdout_sink_mt>();
  std::vector<log::OutputPtr> outputs;
  const bool colour = options.console_colour.value_or(default_console_colour());
  outputs.push_back(std::make_shared<SinkOutput>(
      filter(), colour ? LineStyle::console : LineStyle::console_plain, console));

  std::optional<std::string> file_failure;
  if (folder.empty()) {
    // No folder could be found: a relative file name would land wherever the process runs.
    file_failure = "no log folder";
  } else {
    try {
      // The constructor opens the file and throws on failure, before anything is added to the
      // list, so the console output remains usable alone.
      auto file_sink = std::make_shared<UtcDailyFileSink>(folder, log_file_prefix, log_file_suffix,
                                                          options.clock);
      outputs.push_back(std::make_shared<SinkOutput>(filter(), LineStyle::file, file_sink));
    } catch (const std::exception& e) {
      file_failure = e.what();
    }
  }

  if (!dispatcher.install(std::move(outputs))) return;
  // The default logger is shared by the whole process, so a dispatcher passed in by the caller
  // must not take it over; the bridge could also outlive it.
  if (global) bridge_spdlog_default_logger(dispatcher);

  // Reported only now because the record needs the installed console output to appear.
  if (file_failure) {
    // Losing the file is no reason to stop the application: the console still has the log.
    dispatcher.write(log::Level::error, own_target,
                     "failed to initialize rolling file appender; logging to the console only",
                     {log::field("log_dir", folder.string()), log::str("error", *file_failure)},
                     std::source_location::current());
  }
}

}  // namespace quarvel::app
