/*
 * Holds one process-wide mutex, created thread-safely on the first call.
 */
#include "platform/environment_lock.h"

namespace quarvel::platform::detail {

std::mutex& environment_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace quarvel::platform::detail
