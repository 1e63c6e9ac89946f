#include "platform/file_swap.h"

#include <cerrno>

namespace quarvel::platform {

// The system has no call that exchanges two entries at once; callers fall back on moving the
// old entry aside first.
int exchange_entries(const std::string&, const std::string&) {
  return ENOTSUP;
}

bool exchange_supported() {
  return false;
}

}  // namespace quarvel::platform
