/*
 * Tests standard output with isatty; switching to UTF-8 is a no-op here.
 */
#include "platform/console.h"

#include <unistd.h>

namespace quarvel::platform {

bool stdout_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

void use_utf8_console() {}

ConsoleCodePages console_code_pages() {
  return {};
}

}  // namespace quarvel::platform
