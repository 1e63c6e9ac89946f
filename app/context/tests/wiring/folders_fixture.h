#pragma once

// The asset scope's variables resolved by the real path resolution over a home folder of the
// test's own: on POSIX HOME and the other variables come from a table of the test's, and the
// user's folder names from the user-dirs file written into it; on Windows the known folders are
// those of a profile of the test's own (platform/testing/user_folders.h).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "app/context/shell_context.h"
#include "common/testing/temp_dir.h"
#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/testing/user_folders.h"

namespace quarvel::context::testing {

namespace fs = std::filesystem;

class Folders : public ::testing::Test {
 protected:
  Folders() {
    home = fs::canonical(temp.path()) / "home";
    fs::create_directories(home / ".config");
    env["HOME"] = platform::utf8_from_path(home);
    env["TMPDIR"] = platform::utf8_from_path(temp.path() / "tmp");
    env["XDG_RUNTIME_DIR"] = platform::utf8_from_path(temp.path() / "run");
    if (windows) {
      // The system's temporary folder follows TMP there, and holds the test's own folder.
      profile.emplace(home);
      saved_tmp = platform::get_env("TMP");
      fs::create_directories(temp.path() / "tmp");
      (void)platform::set_env("TMP", env["TMPDIR"]);
    }
  }
  ~Folders() override {
    if (windows)
      (void)(saved_tmp ? platform::set_env("TMP", *saved_tmp) : platform::unset_env("TMP"));
  }

  // The resolution, after the user-dirs file has been written with `user_dirs`.
  ShellFolders folders(const std::string& user_dirs = {}) {
    std::ofstream(home / ".config" / "user-dirs.dirs") << user_dirs;
    shell::PathResolver::Env lookup =
        [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return ShellFolders(shell::PathResolver("com.quarvel", lookup, temp.path() / "bin" / "q"));
  }

  const bool windows = fs::path::preferred_separator == '\\';
  common::testing::TempDir temp{"quarvel-folders"};
  fs::path home;
  std::map<std::string, std::string> env;
  std::optional<platform::testing::UserFoldersUnder> profile;
  std::optional<std::string> saved_tmp;
};

}  // namespace quarvel::context::testing
