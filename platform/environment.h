#pragma once

// The process environment behind one process-wide lock. The sign-in server sets a variable
// while the gateway may be building an agent's environment on another thread; reading and
// writing through these functions keeps the two from racing (getenv/setenv are not
// thread-safe against each other).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarvel::platform {

// The value of `name`, or nothing when it is unset.
std::optional<std::string> get_env(std::string_view name);

// Sets (replacing) `name`; an empty name or one holding '=' or a NUL is refused.
std::error_code set_env(std::string_view name, std::string_view value);

// Removes `name`; removing an unset variable succeeds.
std::error_code unset_env(std::string_view name);

// A copy of the whole environment, taken under the lock, for building a child's block.
std::map<std::string, std::string> environment_snapshot();

// A child's environment is looked into and changed through these two, which name variables as
// the system does: on Windows a name is the same in every letter case, and the system itself
// spells the search path "Path", so a look-up of "PATH" there must find it, and a second entry
// in other letters beside it would leave the child to pick either one.
// The value of `name` in `environment`.
std::optional<std::string> find_variable(const std::map<std::string, std::string>& environment,
                                         std::string_view name);
// Sets `name` in `environment`. An entry of that name in other letters takes the value and keeps
// its spelling; any further one is removed.
void set_variable(std::map<std::string, std::string>& environment, std::string_view name,
                  std::string value);

}  // namespace quarvel::platform
