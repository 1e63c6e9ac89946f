// The user's named folders on POSIX desktops: the user-dirs settings file.

#include <gtest/gtest.h>

#include "app/context/tests/wiring/folders_fixture.h"

namespace quarvel::context::testing {
namespace {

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

}  // namespace
}  // namespace quarvel::context::testing
