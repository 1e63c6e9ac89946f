#pragma once

// The structured logger that every part of the program writes to. Targets name the writing
// module so that filters and readers can tell the parts apart ("gateway::stdout" is the agent's
// own output, not the gateway's). Outputs are installed only by the set-up hook, well after
// start-up has begun logging, so anything written earlier is held back rather than lost.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::log {

enum class Level { trace, debug, info, warn, error };

// Free text is quoted so that a blank inside it cannot be read as the start of the next field;
// numbers and names given by their display form stay bare and easy to grep for.
struct Field {
  std::string key;
  std::string value;
  bool quoted = false;
};

template <class T>
Field field(std::string key, const T& display) {
  return Field{std::move(key), fmt::format("{}", display), false};
}
inline Field str(std::string key, std::string_view text) {
  return Field{std::move(key), std::string(text), true};
}

using Fields = std::vector<Field>;

void write(Level level, std::string_view target, std::string_view message, const Fields& fields,
           std::source_location where);

inline void trace(std::string_view target, std::string_view message, const Fields& fields = {},
                  std::source_location where = std::source_location::current()) {
  write(Level::trace, target, message, fields, where);
}
inline void debug(std::string_view target, std::string_view message, const Fields& fields = {},
                  std::source_location where = std::source_location::current()) {
  write(Level::debug, target, message, fields, where);
}
inline void info(std::string_view target, std::string_view message, const Fields& fields = {},
                 std::source_location where = std::source_location::current()) {
  write(Level::info, target, message, fields, where);
}
inline void warn(std::string_view target, std::string_view message, const Fields& fields = {},
                 std::source_location where = std::source_location::current()) {
  write(Level::warn, target, message, fields, where);
}
inline void error(std::string_view target, std::string_view message, const Fields& fields = {},
                  std::source_location where = std::source_location::current()) {
  write(Level::error, target, message, fields, where);
}

// ---------------------------------------------------------------------------------------------
// Spans: they let records written deep inside some work say which work they belong to,
// without handing a context down through every call. The names travel with the thread (outer
// first); opening and closing a span is silent, so wrapping code in one adds no noise.

struct SpanInfo {
  Level level;
  std::string target;
  std::string name;
};

class Span {
 public:
  Span(Level level, std::string target, std::string name);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  SpanInfo info_;
};

// ---------------------------------------------------------------------------------------------
// One record as the outputs receive it. The dispatcher escapes target, message and field
// values before any output sees them, so no input can end a line early or forge a record.

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::info;
  std::string target;
  std::string message;
  Fields fields;
  std::string file;  // source file, relative to the source tree where it lies inside it
  std::uint32_t line = 0;
  std::vector<SpanInfo> spans;
};

// One destination with its own level filter. Outputs are called from the logging thread and
// must be safe to call from several threads at once.
class Output {
 public:
  virtual ~Output() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

using OutputPtr = std::shared_ptr<Output>;

// Routes records to the installed outputs. Before installation, records are kept in memory
// (the first `pending_limit` of them) and written in order by `install`.
class Dispatcher {
 public:
  static constexpr std::size_t default_pending_limit = 10'000;

  explicit Dispatcher(std::size_t pending_limit = default_pending_limit);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The process-wide dispatcher behind the free functions. It lives until the process ends.
  static Dispatcher& global();

  // Installs the outputs once. Returns false, changing nothing, when outputs are already
  // installed.
  bool install(std::vector<OutputPtr> outputs);
  bool installed() const;

  void write(Level level, std::string_view target, std::string_view message, const Fields& fields,
             std::source_location where);
  // For bridges that bring their own time and source location.
  void write(Record record);

 private:
  struct Installed;
  void submit(Record record);
  void deliver(const Installed& outputs, const Record& record) const;

  std::size_t pending_limit_;
  mutable std::mutex mutex_;
  std::vector<Record> pending_;
  std::size_t dropped_ = 0;
  std::atomic<const Installed*> installed_{nullptr};
  std::unique_ptr<const Installed> owned_;
};

// The process-wide dispatcher's installation.
bool install(std::vector<OutputPtr> outputs);
bool installed();

// The source file as the outputs show it: relative to the source tree when it lies inside it.
std::string source_file_display(std::string_view file);

}  // namespace quarvel::log
