#include "platform/console.h"

#include <windows.h>

namespace quarvel::platform {

bool stdout_is_terminal() {
  // A console handle answers GetConsoleMode; a file or a pipe does not.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return out != nullptr && out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode) != 0;
}

void use_utf8_console() {
  // The answers are not needed: without a console both calls fail and change nothing.
  (void)::SetConsoleCP(CP_UTF8);
  (void)::SetConsoleOutputCP(CP_UTF8);
}

ConsoleCodePages console_code_pages() {
  return {::GetConsoleCP(), ::GetConsoleOutputCP()};
}

}  // namespace quarvel::platform
