// What the file layer shares between systems: its own fault codes and closing a file.

#include <string>
#include <utility>

#include "platform/file_system.h"

namespace quarvel::platform {
namespace {

// Gives FileFault values a std::error_category, so that they travel as std::error_code beside the
// system's own errors. A value that matches no enumerator falls out of the switch to the generic
// text.
class FileFaultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quarvel.file"; }
  std::string message(int value) const override {
    switch (static_cast<FileFault>(value)) {
      case FileFault::special_file:
        return "not a regular file: pipes, sockets and devices are not copied";
    }
    return "file error";
  }
};

// Error categories compare by address, so every code has to refer to this one static object; with
// a second instance is_file_fault would answer false for its codes.
const std::error_category& file_fault_category() {
  static const FileFaultCategory category;
  return category;
}

}  // namespace

std::error_code make_error_code(FileFault fault) {
  return {static_cast<int>(fault), file_fault_category()};
}

bool is_file_fault(const std::error_code& code) {
  return code.category() == file_fault_category();
}

// Only the too_large kind reads limit, and only the system kind reads code.
std::string ReadFileError::text() const {
  switch (kind) {
    case Kind::system:
      return code.message();
    case Kind::not_regular:
      return "not a regular file (pipes, sockets and devices are not read)";
    case Kind::too_large:
      return "larger than " + std::to_string(limit) + " bytes";
  }
  return "file error";
}

std::error_code File::close() {
  return handle_.close();
}

}  // namespace quarvel::platform
