#include "platform/unique_fd.h"

#include <unistd.h>

namespace quarvel::platform {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // No retry on EINTR: on Linux the descriptor is released even then, and a retry could close
  // one another thread has just been given.
  if (old >= 0 && old != fd) ::close(old);
}

}  // namespace quarvel::platform
