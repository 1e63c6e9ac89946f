#include "platform/environment.h"

#include <cstdlib>
#include <mutex>

#include "platform/environment_lock.h"

extern char** environ;

namespace quarvel::platform {
namespace {

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  std::lock_guard lock(detail::environment_mutex());
  const char* v = ::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::error_code set_env(std::string_view name, std::string_view value) {
  if (!valid_name(name) || value.find('\0') != std::string_view::npos) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  std::lock_guard lock(detail::environment_mutex());
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

std::error_code unset_env(std::string_view name) {
  if (!valid_name(name)) return std::make_error_code(std::errc::invalid_argument);
  std::lock_guard lock(detail::environment_mutex());
  if (::unsetenv(std::string(name).c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

std::map<std::string, std::string> environment_snapshot() {
  std::map<std::string, std::string> out;
  std::lock_guard lock(detail::environment_mutex());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace quarvel::platform
