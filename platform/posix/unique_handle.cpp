#include "platform/unique_handle.h"

#include <unistd.h>

#include <cerrno>

namespace quarvel::platform {
namespace {

std::error_code close_descriptor(int fd) noexcept {
  // No retry on EINTR: the descriptor is released even then (see HandleKind::close).
  if (::close(fd) != 0 && errno != EINTR) return {errno, std::system_category()};
  return {};
}

}  // namespace

std::error_code HandleKind::close(Native handle) noexcept {
  return close_descriptor(static_cast<int>(handle));
}

std::error_code DescriptorKind::close(Native fd) noexcept {
  return close_descriptor(fd);
}

}  // namespace quarvel::platform
