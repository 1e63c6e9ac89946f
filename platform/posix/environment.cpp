/*
 * Reads, changes and lists the process's environment through the C library, comparing names byte
 * for byte.
 */
#include <cerrno>
#include <cstdlib>

#include "platform/environment_os.h"

extern char** environ;

namespace quarvel::platform::detail {

std::optional<std::string> read_variable(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied, since a later change to the environment may invalidate the pointer; a variable set to
  // nothing gives an empty string, not nullopt.
  return std::string(v);
}

std::error_code write_variable(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code remove_variable(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

std::map<std::string, std::string> read_all_variables() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The first "=" ends the name, so "A=b=c" gives "A" and "b=c". For a repeated name emplace
    // keeps the first entry.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

bool same_variable_name(std::string_view a, std::string_view b) {
  return a == b;
}

}  // namespace quarvel::platform::detail
