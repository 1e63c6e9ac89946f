#include "platform/command_line.h"

#include <fstream>

namespace quarvel::platform {

std::vector<std::string> command_line() {
  // NUL-separated, exactly as passed to exec; nothing is re-split or unquoted.
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

}  // namespace quarvel::platform
