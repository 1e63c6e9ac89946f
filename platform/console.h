#pragma once

// Facts about the process's standard streams.

namespace quarvel::platform {

// Whether standard output is an interactive terminal (not a file, a pipe or nothing).
bool stdout_is_terminal();

}  // namespace quarvel::platform
