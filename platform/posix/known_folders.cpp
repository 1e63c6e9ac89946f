#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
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

namespace {

std::optional<std::string> absolute_value(const EnvLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value || !value->starts_with('/')) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::string, std::error_code> session_home_dir(const EnvLookup& env) {
  auto home = absolute_value(env, "HOME");
  if (!home) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return *home;
}

std::expected<std::string, std::error_code> user_data_dir(const EnvLookup& env) {
  // The base-directory rules ignore relative values.
  if (auto data = absolute_value(env, "XDG_DATA_HOME")) return *data;
  auto home = session_home_dir(env);
  if (!home) return home;
  return *home + (home->ends_with('/') ? "" : "/") + ".local/share";
}

std::expected<std::string, std::error_code> temp_dir(const EnvLookup& env) {
  return absolute_value(env, "TMPDIR").value_or("/tmp");
}

}  // namespace quarvel::platform
