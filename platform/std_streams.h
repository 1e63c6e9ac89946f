#pragma once

// The standard streams of a console program as byte channels, for pellisor's framed messages:
// no line-end translation, and a reader that went away is a write error, never the end of the
// process. Descriptors are the C runtime's (0, 1, 2 for the standard streams).

#include <cstddef>
#include <expected>
#include <system_error>

namespace quarvel::platform {

// Call once at start-up, before the standard streams are used: on Windows, the three standard
// streams leave text mode (which would turn "\n" into "\r\n" inside frames and stop reading at a
// 0x1A byte; console lines end in a bare line feed as elsewhere); elsewhere a write to a closed
// pipe stops raising SIGPIPE.
void use_binary_standard_streams();

// Reads at most `size` bytes; 0 means the end of input. Interrupted reads are repeated.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_stream(int fd, char* out,
                                                                      std::size_t size);

// Writes some of `data`, at least one byte. Interrupted writes are repeated.
[[nodiscard]] std::expected<std::size_t, std::error_code> write_stream(int fd, const char* data,
                                                                       std::size_t size);

}  // namespace quarvel::platform
