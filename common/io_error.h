#pragma once

// File-system errors as the front end sees them in command answers. The wording is fixed here
// once for every command that touches files, so they all fail alike, and the system's number
// stays in the text so a report from a user's machine names the exact error.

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

// The system's message ends in a line break on some systems; it is trimmed so the text fits in
// one line of an answer or a log record. Our own FileError codes have no system number to add.
std::string io_error_text(const std::error_code& code);

// Faults the program finds itself where an error code is expected, with no system code behind
// them (FileError::special_file: a pipe, socket or device where a file was to be copied).
using FileError = platform::FileFault;

}  // namespace quarvel::common
