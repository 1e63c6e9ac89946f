#pragma once

// Replaces a file so that readers see the old content or the new one, never a part of it:
// the bytes go to a new temporary file beside the target, are flushed to the disk, and the
// temporary file is renamed over the target.
//
// When the rename fails the target is removed and the rename tried once more. Should that
// second rename fail too, the temporary file is kept: it then holds the only copy of the
// content, and its path is part of the error so the caller can report it.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarvel::common {

struct AtomicWriteError {
  std::error_code code;
  // Set only when the target was removed and the content survives in this temporary file.
  std::string kept_temp_path;
};

// ".<file name or 'temp'>.<pid>.<nanoseconds since the Unix epoch>.tmp"
std::string atomic_temp_name(std::string_view target, std::uint64_t pid, std::uint64_t nanos);

[[nodiscard]] std::expected<void, AtomicWriteError> write_file_atomically(const std::string& target,
                                                                          std::string_view bytes);

// Seams for the failure paths that a real file system rarely produces. Each returns 0 or a
// system error code (an errno value here, a Win32 code on Windows).
struct AtomicWriteOps {
  std::function<int(const std::string& from, const std::string& to)> rename;
  std::function<int(const std::string& path)> remove_file;
};
AtomicWriteOps default_atomic_write_ops();
[[nodiscard]] std::expected<void, AtomicWriteError> write_file_atomically(
    const std::string& target, std::string_view bytes, const AtomicWriteOps& ops);

}  // namespace quarvel::common
