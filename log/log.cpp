#include "log/log.h"

#include <cstdio>

namespace quarvel::log {

// Placeholder output until the logging configuration lands: one line on standard error.
void write(Level level, std::string_view target, std::string_view message, const Fields& fields,
           std::source_location) {
  static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::string line = fmt::format("{} {}: {}", names[static_cast<int>(level)], target, message);
  for (const auto& f : fields)
    line += f.quoted ? fmt::format(" {}=\"{}\"", f.key, f.value) : fmt::format(" {}={}", f.key, f.value);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace quarvel::log
