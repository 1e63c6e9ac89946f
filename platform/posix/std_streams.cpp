/*
 * Moves bytes through raw descriptors, returning after the first transfer that succeeds, so a
 * caller that needs a whole buffer handled must loop over the returned counts.
 */
#include "platform/std_streams.h"

#include <unistd.h>

#include <cerrno>

#include "platform/exit_signals.h"

namespace quarvel::platform {

void use_binary_standard_streams() {
  ignore_broken_pipes();
}

std::expected<std::size_t, std::error_code> read_stream(int fd, char* out, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, out, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

std::expected<std::size_t, std::error_code> write_stream(int fd, const char* data,
                                                         std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) return static_cast<std::size_t>(n);
    // A zero count becomes an error because a caller looping until its data is gone would never
    // advance; `size` should therefore be above zero.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

}  // namespace quarvel::platform
