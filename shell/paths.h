#pragma once

// Per-user folders. Each look-up can fail (no home, no environment) with a text.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/json.h"

namespace quarvel::shell {

class PathResolver {
 public:
  using Env = std::function<std::optional<std::string>(const std::string&)>;

  // `env` defaults to the process environment; `executable` to this program's path.
  explicit PathResolver(std::string identifier, Env env = {},
                        std::optional<std::filesystem::path> executable = std::nullopt);

  [[nodiscard]] Result<std::filesystem::path> home_dir() const;
  // The user's data folder: the roaming application-data folder on Windows, $XDG_DATA_HOME or
  // ~/.local/share elsewhere.
  [[nodiscard]] Result<std::filesystem::path> data_dir() const;
  [[nodiscard]] Result<std::filesystem::path> config_dir() const;  // $XDG_CONFIG_HOME or ~/.config
  [[nodiscard]] Result<std::filesystem::path> cache_dir() const;   // $XDG_CACHE_HOME or ~/.cache
  // The system's temporary folder (on POSIX $TMPDIR or /tmp).
  [[nodiscard]] Result<std::filesystem::path> temp_dir() const;
  // The application's own folders, named by the identifier. The configuration folder is the
  // data folder: the application keeps its settings files beside its data.
  [[nodiscard]] Result<std::filesystem::path> app_data_dir() const;
  [[nodiscard]] Result<std::filesystem::path> app_config_dir() const;
  [[nodiscard]] Result<std::filesystem::path> app_log_dir() const;  // app_data_dir()/logs
  // The folder beside the executable that holds the shipped resources.
  [[nodiscard]] Result<std::filesystem::path> resource_dir() const;

  // Further folders, for the front end's folder look-ups (shell/user_folders.cpp).
  [[nodiscard]] Result<std::filesystem::path> local_data_dir()
      const;  // the data folder on this system
  [[nodiscard]] Result<std::filesystem::path> executable_dir()
      const;                                                        // $XDG_BIN_HOME or ~/.local/bin
  [[nodiscard]] Result<std::filesystem::path> runtime_dir() const;  // $XDG_RUNTIME_DIR
  [[nodiscard]] Result<std::filesystem::path> font_dir() const;     // <data folder>/fonts
  [[nodiscard]] Result<std::filesystem::path> app_local_data_dir() const;
  [[nodiscard]] Result<std::filesystem::path> app_cache_dir() const;
  // The user's named folders, as the user's folder settings (user-dirs.dirs in the
  // configuration folder) record them.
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
  [[nodiscard]] Result<std::filesystem::path> xdg(const char* variable, const char* fallback) const;
  std::string identifier_;
  Env env_;
  std::optional<std::filesystem::path> executable_;
};

}  // namespace quarvel::shell
