/*
 * Words file errors for answers: a fixed text wins over the code, and a system message is trimmed
 * and given its number.
 */
#include "common/io_error.h"

#include "platform/file_system.h"

namespace quarvel::common {

bool IoError::is_not_found() const {
  // An error with a fixed text carries an empty code, so it never counts as a missing entry.
  if (!text_.empty() || !code_) return false;
  return platform::is_not_found(code_);
}

std::string IoError::to_string() const {
  if (!text_.empty()) return text_;
  return io_error_text(code_);
}

std::string io_error_text(const std::error_code& code) {
  if (platform::is_file_fault(code)) return code.message();
  std::string message = code.message();
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' ||
                              message.back() == '\r' || message.back() == '\t'))
    message.pop_back();
  return message + " (os error " + std::to_string(code.value()) + ")";
}

}  // namespace quarvel::common
