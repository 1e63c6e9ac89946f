#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quarvel::platform {

std::expected<std::string, std::error_code> home_dir() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
    if (!result || !pw.pw_dir || pw.pw_dir[0] == '\0')
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return std::string(pw.pw_dir);
  }
}

}  // namespace quarvel::platform
