#pragma once

// File operations that differ between systems, on UTF-8 paths. Errors are the system's own
// codes in std::system_category (errno values here, Win32 error codes on Windows), so that
// their texts are the system's messages.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace quarvel::platform {

// Appends `bytes` at the end of the file, creating it when missing. Each call writes from its
// own handle that only appends, so the records of concurrent writers never overwrite each
// other; on Windows other programs may read, write and delete the file meanwhile.
struct AppendError {
  enum class Stage { open, write } stage;
  std::error_code code;
};
std::expected<void, AppendError> append_to_file(const std::string& path, std::string_view bytes);

// Reads a whole regular file of at most `max_bytes`. Anything else is refused without waiting
// on it: a pipe or device put in a file's place cannot hold the reader.
struct ReadFileError {
  enum class Kind {
    system,       // `code` says why the file could not be opened or read (a folder included)
    not_regular,  // a pipe, a device or another entry that is no regular file
    too_large,    // more than `max_bytes`
  } kind;
  std::error_code code;
};
std::expected<std::string, ReadFileError> read_regular_file(const std::string& path,
                                                            std::size_t max_bytes);

}  // namespace quarvel::platform
