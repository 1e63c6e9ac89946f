#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/context/shell_context.h"
#include "app/context/tests/built_context.h"
#include "common/testing/temp_dir.h"

namespace quarvel::context {
namespace {

namespace fs = std::filesystem;

// The asset scope's variables resolved by the real path resolution over a home folder of its
// own, with the user's folder names read from the XDG user-dirs file.
class Folders : public ::testing::Test {
 protected:
  Folders() {
    home = fs::canonical(temp.path()) / "home";
    fs::create_directories(home / ".config");
    env["HOME"] = home.string();
    env["TMPDIR"] = (temp.path() / "tmp").string();
    env["XDG_RUNTIME_DIR"] = (temp.path() / "run").string();
  }

  ShellFolders folders(const std::string& user_dirs) {
    std::ofstream(home / ".config" / "user-dirs.dirs") << user_dirs;
    shell::PathResolver::Env lookup =
        [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return ShellFolders(shell::PathResolver("com.quarvel", lookup, temp.path() / "bin" / "q"));
  }

  common::testing::TempDir temp{"quarvel-folders"};
  fs::path home;
  std::map<std::string, std::string> env;
};

TEST_F(Folders, UserFoldersComeFromTheUserDirsFile) {
  const fs::path music = fs::canonical(temp.path()) / "music";
  const std::string music_line = "XDG_MUSIC_DIR=\"" + music.string() + "\"\n";
  auto f = folders(
      "# written by xdg-user-dirs-update\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n" +
      music_line +
      "XDG_PICTURES_DIR=\"$HOME/Old\"\n"
      "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n"
      // A folder set to the home folder is not in use, with or without the slash.
      "XDG_DESKTOP_DIR=\"$HOME/\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME\"\n"
      "XDG_TEMPLATES_DIR=relative\n");
  const std::map<std::string, std::optional<fs::path>> cases = {
      {"$DOWNLOAD", home / "Downloads"},
      {"$AUDIO", music},
      {"$PICTURE", home / "Pictures"},  // the last line for a key counts
      {"$DESKTOP", std::nullopt},
      {"$DOCUMENT", std::nullopt},
      {"$TEMPLATE", std::nullopt},
      {"$VIDEO", std::nullopt},  // not named in the file
      {"$HOME", home},
      {"$RUNTIME", fs::canonical(temp.path()) / "run"},
      {"$EXE", std::nullopt},
      {"$NOWHERE", std::nullopt},
  };
  for (const auto& [variable, expected] : cases)
    EXPECT_EQ(f.resolve(variable), expected) << variable;
}

TEST_F(Folders, AssetScopeAdmitsTheDownloadFolderAtAnyDepth) {
  auto f = folders("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  const auto& scope = testing::built_context().config.asset_protocol.scope;
  const fs::path outside = fs::canonical(temp.path()) / "outside";
  const std::pair<fs::path, bool> cases[] = {
      {home / "Downloads" / "a.png", true},
      {home / "Downloads" / ".cache" / "x" / "b.png", true},
      {home / ".hidden", true},  // "$HOME/*"
      {outside / "a.png", false},
      {home / "Downloads" / ".." / ".." / "outside" / "a.png", false},
  };
  for (const auto& [path, allowed] : cases) EXPECT_EQ(scope.allows(path, f), allowed) << path;
}

}  // namespace
}  // namespace quarvel::context
