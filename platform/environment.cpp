// The checks and the lock of environment.h, the same on every system; environment_os.h names
// what each system does underneath.

#include "platform/environment.h"

#include <mutex>

#include "platform/environment_os.h"

namespace quarvel::platform {
namespace {

// Created on first use, which the language makes thread-safe. It is not recursive, so a function
// here that holds it must not call another that takes it.
std::mutex& environment_mutex() {
  static std::mutex m;
  return m;
}

// A '=' would end the name early in a NAME=value entry, and a NUL would cut short the C string
// made from it.
bool valid_variable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  // A malformed name reads as unset.
  if (!valid_variable_name(name)) return std::nullopt;
  std::lock_guard lock(environment_mutex());
  return detail::read_variable(std::string(name));
}

std::error_code set_env(std::string_view name, std::string_view value) {
  // The value may hold '=', but a NUL would cut it short.
  if (!valid_variable_name(name) || value.find('\0') != std::string_view::npos) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  std::lock_guard lock(environment_mutex());
  return detail::write_variable(std::string(name), std::string(value));
}

std::error_code unset_env(std::string_view name) {
  if (!valid_variable_name(name)) return std::make_error_code(std::errc::invalid_argument);
  std::lock_guard lock(environment_mutex());
  return detail::remove_variable(std::string(name));
}

std::map<std::string, std::string> environment_snapshot() {
  std::lock_guard lock(environment_mutex());
  return detail::read_all_variables();
}

std::optional<std::string> find_variable(const std::map<std::string, std::string>& environment,
                                         std::string_view name) {
  // The exact spelling wins; otherwise the first equivalent name in map order does.
  if (auto exact = environment.find(std::string(name)); exact != environment.end())
    return exact->second;
  for (const auto& [key, value] : environment)
    if (detail::same_variable_name(key, name)) return value;
  return std::nullopt;
}

void set_variable(std::map<std::string, std::string>& environment, std::string_view name,
                  std::string value) {
  // Erasing other entries of a std::map leaves this pointer valid. The first match in map order
  // survives: where case does not count, "PATH" sorts before "Path", so "Path" is the one erased.
  std::string* kept = nullptr;
  for (auto it = environment.begin(); it != environment.end();) {
    if (!detail::same_variable_name(it->first, name)) {
      ++it;
    } else if (kept == nullptr) {
      kept = &it->second;
      ++it;
    } else {
      it = environment.erase(it);
    }
  }
  if (kept != nullptr) {
    *kept = std::move(value);
  } else {
    environment.emplace(std::string(name), std::move(value));
  }
}

}  // namespace quarvel::platform
