#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace quarvel::platform {

// On Windows the folders here are the system's known folders, which no environment variable
// moves. Test builds (only they) let a test give its process a profile of its own:
// QUARVEL_TEST_PROFILE names a folder, and each known folder is then its place inside it as in a
// fresh profile (AppData\Roaming, AppData\Local, Downloads, ...), answered when it exists.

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

// The user's other base folders and named folders. Windows names each as a known folder:
// settings roam with the data (config is the roaming application-data folder), the cache and
// the local data stay on the machine (the local application-data folder), and the named folders
// are the profile's. POSIX desktops follow the base-directory rules for the base folders
// ($XDG_CONFIG_HOME, $XDG_CACHE_HOME, $XDG_BIN_HOME, $XDG_RUNTIME_DIR when absolute; else their
// places under HOME) and the user-dirs settings file in the configuration folder for the named
// ones, all read through `env`. A folder the system does not have answers
// std::errc::not_supported (Windows has no per-user executables, runtime or fonts folder); one
// it cannot name, another error.
enum class UserFolder {
  config,
  cache,
  local_data,
  executables,
  runtime,
  fonts,
  desktop,
  documents,
  downloads,
  music,
  pictures,
  public_share,
  templates,
  videos,
};
[[nodiscard]] std::expected<std::string, std::error_code> user_folder(UserFolder folder,
                                                                      const EnvLookup& env);

// The system's temporary folder: on Windows what the system derives from TMP, TEMP or the
// profile; on POSIX TMPDIR when it is absolute, else /tmp.
[[nodiscard]] std::expected<std::string, std::error_code> temp_dir(const EnvLookup& env);

}  // namespace quarvel::platform
