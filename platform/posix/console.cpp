#include "platform/console.h"

#include <unistd.h>

namespace quarvel::platform {

bool stdout_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace quarvel::platform
