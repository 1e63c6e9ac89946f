#pragma once

// What each system supplies to platform/environment.cpp: the plain reads and writes of the
// process environment. The caller has checked the name and value and holds the lock.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarvel::platform::detail {

std::optional<std::string> read_variable(const std::string& name);
std::error_code write_variable(const std::string& name, const std::string& value);
// Removing an unset variable succeeds.
std::error_code remove_variable(const std::string& name);
std::map<std::string, std::string> read_all_variables();
// Whether two variable names name one variable.
bool same_variable_name(std::string_view a, std::string_view b);

}  // namespace quarvel::platform::detail
