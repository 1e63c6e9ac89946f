#pragma once

// The fuzzer's input as an open file, for readers that take a file descriptor.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/file_system.h"

namespace quarvel::fuzz {

// A memory-backed file holding `data`, positioned at its start; the caller closes it.
inline int memory_file(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// The same, as a file of the platform layer.
inline platform::File memory_platform_file(const std::uint8_t* data, std::size_t size) {
  const int fd = memory_file(data, size);
  auto file = platform::File::open_read("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!file) std::abort();
  return std::move(*file);
}

}  // namespace quarvel::fuzz
