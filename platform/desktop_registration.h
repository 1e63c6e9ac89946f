#pragma once

// What the program records with the desktop of the current user: starting it at log-in, and
// handing it the links of its own scheme. On Windows both live in the user's part of the
// registry (the Run key; the scheme's key under the user's classes), so no administrator is
// needed. POSIX desktops keep both as desktop entries, which the shell writes as files; there
// every function here answers std::errc::not_supported.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarvel::platform {

// Records `program` with `args` to start when the user logs in, under `name` (one value of the
// Run key: no "\\", not empty). A record of the same name is replaced.
[[nodiscard]] std::expected<void, std::error_code> set_start_at_login(
    std::string_view name, const std::string& program, const std::vector<std::string>& args);
// Removes the record; none there is no error.
[[nodiscard]] std::expected<void, std::error_code> remove_start_at_login(std::string_view name);
// The command line recorded under `name`; none when there is no record, or when the user
// switched it off in the system's start-up settings (which keep the record and mark it).
[[nodiscard]] std::expected<std::optional<std::string>, std::error_code> start_at_login_command(
    std::string_view name);

// Makes `program` the handler of links of `scheme` (letters, digits, "+", "-", "." and a letter
// first): the program is started with the link as its one argument. `description` names the
// link kind in the system's settings.
[[nodiscard]] std::expected<void, std::error_code> register_url_scheme(
    std::string_view scheme, const std::string& program, std::string_view description);
// Removes the scheme's registration of the current user; none there is no error.
[[nodiscard]] std::expected<void, std::error_code> unregister_url_scheme(std::string_view scheme);
// The command line that links of `scheme` start for the current user; none when the scheme
// has no handler registered for this user.
[[nodiscard]] std::expected<std::optional<std::string>, std::error_code> url_scheme_command(
    std::string_view scheme);

}  // namespace quarvel::platform
