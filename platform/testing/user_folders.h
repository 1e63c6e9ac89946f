#pragma once

// Per-user folders of a test's own. On POSIX the folders follow HOME and the base-directory
// variables, so HOME becomes the test's folder and those variables are unset (the data folder
// is then ~/.local/share, the configuration folder ~/.config, ...). Windows' known folders
// follow no variable; the test builds' own profile stands in for the user's there
// (QUARVEL_TEST_PROFILE, platform/known_folders.h), holding the two application-data folders
// every profile has. Each variable is put back as it was when the object goes.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/path_text.h"

namespace quarvel::platform::testing {

class UserFoldersUnder {
 public:
  explicit UserFoldersUnder(const std::filesystem::path& home) {
    std::filesystem::create_directories(home);
    const std::string text = utf8_from_path(home);
    if (std::filesystem::path::preferred_separator == '\\') {
      std::filesystem::create_directories(home / "AppData" / "Roaming");
      std::filesystem::create_directories(home / "AppData" / "Local");
      set("QUARVEL_TEST_PROFILE", text);
      return;
    }
    set("HOME", text);
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_BIN_HOME", "XDG_RUNTIME_DIR"})
      set(name, std::nullopt);
  }
  ~UserFoldersUnder() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      (void)(it->second ? set_env(it->first, *it->second) : unset_env(it->first));
  }
  UserFoldersUnder(const UserFoldersUnder&) = delete;
  UserFoldersUnder& operator=(const UserFoldersUnder&) = delete;

 private:
  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, get_env(name));
    (void)(value ? set_env(name, *value) : unset_env(name));
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quarvel::platform::testing
