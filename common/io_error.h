#pragma once

// The display text of a file-system error as command answers show it: the system's message
// for the code, then " (os error N)". Errors the program raises itself carry a fixed text
// ("stream did not contain valid UTF-8").

#include <string>
#include <system_error>

#include "platform/file_system.h"

namespace quarvel::common {

class IoError {
 public:
  IoError(std::error_code code) : code_(code) {}  // NOLINT: implicit on purpose
  static IoError from_errno(int err) {
    return IoError(std::error_code(err, std::system_category()));
  }
  static IoError fixed(std::string text) {
    IoError e{std::error_code{}};
    e.text_ = std::move(text);
    return e;
  }

  const std::error_code& code() const { return code_; }
  // A missing entry, or a path that runs through something that is not a folder.
  bool is_not_found() const;
  std::string to_string() const;

 private:
  std::error_code code_;
  std::string text_;
};

// The system's message for an error code, trailing blanks and line breaks removed, then
// " (os error N)". Codes of FileError below give their message alone.
std::string io_error_text(const std::error_code& code);

// Faults the program finds itself where an error code is expected, with no system code behind
// them (FileError::special_file: a pipe, socket or device where a file was to be copied).
using FileError = platform::FileFault;

}  // namespace quarvel::common
