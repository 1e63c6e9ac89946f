#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace quarvel::platform {

// The user's profile folder as the account database records it; HOME and USERPROFILE play no
// part, so a changed environment cannot redirect it.
[[nodiscard]] std::expected<std::string, std::error_code> home_dir();

// A look-up of environment variables: platform::get_env, or a test's own table.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The home folder the user's files and dot-folders go in, as the session names it. POSIX
// desktops name it in HOME (read through `env`; a relative or empty value names none); Windows
// keeps it as the profile folder, which is home_dir() whatever the environment says.
[[nodiscard]] std::expected<std::string, std::error_code> session_home_dir(const EnvLookup& env);

// The folder where the user's applications keep their data, each in a folder of its own.
// Windows names it itself (the roaming application-data folder, which follows the user from
// machine to machine); POSIX desktops derive it from the environment (XDG_DATA_HOME when it is
// absolute, else ~/.local/share), read through `env`. Fails when neither gives a folder.
[[nodiscard]] std::expected<std::string, std::error_code> user_data_dir(const EnvLookup& env);

// The system's temporary folder: on Windows what the system derives from TMP, TEMP or the
// profile; on POSIX TMPDIR when it is absolute, else /tmp.
[[nodiscard]] std::expected<std::string, std::error_code> temp_dir(const EnvLookup& env);

}  // namespace quarvel::platform
