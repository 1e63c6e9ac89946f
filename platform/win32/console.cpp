#include "platform/console.h"

#include <windows.h>

namespace quarvel::platform {

bool stdout_is_terminal() {
  // A console handle answers GetConsoleMode; a file or a pipe does not.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return out != nullptr && out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode) != 0;
}

}  // namespace quarvel::platform
