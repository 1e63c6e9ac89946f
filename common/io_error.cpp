#include "common/io_error.h"

namespace quarvel::common {
namespace {

class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quarvel.file"; }
  std::string message(int value) const override {
    switch (static_cast<FileError>(value)) {
      case FileError::special_file:
        return "not a regular file: pipes, sockets and devices are not copied";
    }
    return "file error";
  }
};

const std::error_category& file_error_category() {
  static const FileErrorCategory category;
  return category;
}

}  // namespace

std::error_code make_error_code(FileError error) {
  return {static_cast<int>(error), file_error_category()};
}

bool IoError::is_not_found() const {
  if (!text_.empty() || !code_) return false;
  return code_ == std::errc::no_such_file_or_directory || code_ == std::errc::not_a_directory;
}

std::string IoError::to_string() const {
  if (!text_.empty()) return text_;
  return io_error_text(code_);
}

std::string io_error_text(const std::error_code& code) {
  if (code.category() == file_error_category()) return code.message();
  std::string message = code.message();
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' ||
                              message.back() == '\r' || message.back() == '\t'))
    message.pop_back();
  return message + " (os error " + std::to_string(code.value()) + ")";
}

}  // namespace quarvel::common
