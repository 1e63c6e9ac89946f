#pragma once

// Per-user folders. Each look-up can fail (no home, no environment) with a text.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/json.h"

namespace quarvel::platform {
enum class UserFolder;
}  // namespace quarvel::platform

namespace quarvel::shell {

class PathResolver {
 public:
  using Env = std::function<std::optional<std::string>(const std::string&)>;

  // `env` defaults to the process environment; `executable` to this program's path.
  explicit PathResolver(std::string identifier, Env env = {},
                        std::optional<std::filesystem::path> executable = std::nullopt);

  [[nodiscard]] Result<std::filesystem::path> home_dir() const;
  // The system's base folders (platform/known_folders.h). On Windows the data and configuration
  // folders are the roaming application-data folder and the cache the local one; elsewhere
  // $XDG_DATA_HOME or ~/.local/share, $XDG_CONFIG_HOME or ~/.config, $XDG_CACHE_HOME or
  // ~/.cache.
  [[nodiscard]] Result<std::filesystem::path> data_dir() const;
  [[nodiscard]] Result<std::filesystem::path> config_dir() const;
  [[nodiscard]] Result<std::filesystem::path> cache_dir() const;
  // The system's temporary folder (on POSIX $TMPDIR or /tmp).
  [[nodiscard]] Result<std::filesystem::path> temp_dir() const;
  // The application's own folders, named by the identifier. The configuration folder is the
  // data folder: the application keeps its settings files beside its data.
  [[nodiscard]] Result<std::filesystem::path> app_data_dir() const;
  [[nodiscard]] Result<std::filesystem::path> app_config_dir() const;
  [[nodiscard]] Result<std::filesystem::path> app_log_dir() const;  // app_data_dir()/logs
  // The folder beside the executable that holds the shipped resources.
  [[nodiscard]] Result<std::filesystem::path> resource_dir() const;

  // Further folders, for the front end's folder look-ups (shell/user_folders.cpp). Windows has
  // no executables, runtime or fonts folder of the user's; those answer an error there.
  [[nodiscard]] Result<std::filesystem::path> local_data_dir() const;
  [[nodiscard]] Result<std::filesystem::path> executable_dir() const;      // ~/.local/bin
  [[nodiscard]] Result<std::filesystem::path> runtime_dir() const;         // $XDG_RUNTIME_DIR
  [[nodiscard]] Result<std::filesystem::path> font_dir() const;            // <data folder>/fonts
  [[nodiscard]] Result<std::filesystem::path> app_local_data_dir() const;  // local data/<id>
  [[nodiscard]] Result<std::filesystem::path> app_cache_dir() const;       // cache/<id>
  // The user's named folders: Windows' known folders of the profile; elsewhere as the user's
  // folder settings (user-dirs.dirs in the configuration folder) record them.
  enum class UserFolder {
    desktop,
    documents,
    downloads,
    music,
    pictures,
    public_share,
    templates,
    videos
  };
  [[nodiscard]] Result<std::filesystem::path> user_folder(UserFolder folder) const;

  const std::string& identifier() const { return identifier_; }

 private:
  // One of the system's folders (platform/known_folders.h), or an "unknown path" text that
  // names it.
  [[nodiscard]] Result<std::filesystem::path> system_folder(platform::UserFolder folder,
                                                            const char* name) const;
  std::string identifier_;
  Env env_;
  std::optional<std::filesystem::path> executable_;
};

}  // namespace quarvel::shell
