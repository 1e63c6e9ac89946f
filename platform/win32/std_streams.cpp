/*
 * Moves bytes between the C runtime's standard descriptors and the caller's buffers, reporting
 * failure as an error code. A single call may move less than was asked, so a caller that needs a
 * whole buffer moved has to loop.
 */
#include "platform/std_streams.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>

namespace quarvel::platform {

void use_binary_standard_streams() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
}

std::expected<std::size_t, std::error_code> read_stream(int fd, char* out, std::size_t size) {
  // _read returns its count as an int, so a larger request is cut to INT_MAX to keep the result
  // representable.
  const auto chunk = static_cast<unsigned>(size > INT_MAX ? INT_MAX : size);
  for (;;) {
    const int n = _read(fd, out, chunk);
    // Zero is a result, not an error: it is how _read reports end of file.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

std::expected<std::size_t, std::error_code> write_stream(int fd, const char* data,
                                                         std::size_t size) {
  const auto chunk = static_cast<unsigned>(size > INT_MAX ? INT_MAX : size);
  for (;;) {
    const int n = _write(fd, data, chunk);
    if (n > 0) return static_cast<std::size_t>(n);
    // A write that moves nothing becomes an error, so a caller looping over the rest of its buffer
    // cannot spin forever.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

}  // namespace quarvel::platform
