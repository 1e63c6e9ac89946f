#pragma once

// The process-wide structured logger. Every record has a level, a target (the emitting
// module's path, e.g. "quarvel_lib" or "gateway::stdout"), a message and key=value fields.
// Records written before the outputs are installed are kept and written once they are.

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quarvel::log {

enum class Level { trace, debug, info, warn, error };

// One key=value field. A field recorded by its display form is written bare (`port=51834`);
// one recorded as a plain string is written between double quotes (`trigger="startup"`).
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

}  // namespace quarvel::log
