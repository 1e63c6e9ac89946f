// The parts of process.h that are the same on every system; posix/ and win32/ hold the rest.

#include "platform/process.h"

#include <cstdio>
#include <string>

namespace quarvel::platform {

std::string ExitStatus::to_string() const {
  if (code) {
    const auto raw = static_cast<std::uint64_t>(*code);
    // Negative codes and codes with bit 31 set are printed from their low 32 bits, so -1073741819
    // and 3221225477 both give 0xc0000005.
    if (*code < 0 || (raw & 0x80000000u) != 0) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(raw & 0xffffffffu));
      return std::string("exit code: ") + hex;
    }
    return "exit code: " + std::to_string(*code);
  }
  if (signal) return "signal: " + std::to_string(*signal);
  return "exit code: unknown";
}

bool task_list_names_pid(std::string_view csv_output, std::uint32_t pid) {
  // The quotes make the match cover a whole field: pid 42 is not found in a line that holds "420"
  // or "142".
  const std::string quoted = "\"" + std::to_string(pid) + "\"";
  std::size_t start = 0;
  while (start <= csv_output.size()) {
    std::size_t end = csv_output.find('\n', start);
    // A last line without a line feed is still searched; `start` then moves past the size and the
    // loop ends.
    if (end == std::string_view::npos) end = csv_output.size();
    std::string_view line = csv_output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(quoted) != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace quarvel::platform
