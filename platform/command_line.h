#pragma once

// The process's own argument list, the program path first, as the system started it.

#include <string>
#include <vector>

namespace quarvel::platform {

std::vector<std::string> command_line();

}  // namespace quarvel::platform
