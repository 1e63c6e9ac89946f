/*
 * Swaps two directory entries in one atomic step through Linux's renameat2, returning 0 or the
 * errno value.
 */
#include "platform/file_swap.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace quarvel::platform {

int exchange_entries(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

bool exchange_supported() {
  return true;
}

}  // namespace quarvel::platform
