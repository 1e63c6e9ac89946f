// The base folders on Windows: the known folders of the profile, whatever the environment says.

#include <gtest/gtest.h>

#include "app/context/tests/wiring/folders_fixture.h"

namespace quarvel::context::testing {
namespace {

TEST_F(Folders, BaseFoldersAreTheProfilesKnownFolders) {
  for (const char* name : {"Downloads", "Music", "Desktop"}) fs::create_directories(home / name);
  // POSIX's settings file and variables play no part.
  auto f = folders("XDG_DOCUMENTS_DIR=\"$HOME/Downloads\"\n");
  env["XDG_DATA_HOME"] = platform::utf8_from_path(temp.path() / "data");
  const fs::path roaming = home / "AppData" / "Roaming";
  const fs::path local = home / "AppData" / "Local";
  const std::map<std::string, std::optional<fs::path>> cases = {
      {"$DOWNLOAD", home / "Downloads"},
      {"$AUDIO", home / "Music"},
      {"$DESKTOP", home / "Desktop"},
      {"$DOCUMENT", std::nullopt},  // none in this profile
      {"$VIDEO", std::nullopt},
      {"$HOME", home},
      {"$DATA", roaming},
      {"$CONFIG", roaming},
      {"$LOCALDATA", local},
      {"$CACHE", local},
      {"$APPDATA", roaming / "com.quarvel"},
      {"$APPCONFIG", roaming / "com.quarvel"},
      {"$APPLOG", roaming / "com.quarvel" / "logs"},
      {"$APPLOCALDATA", local / "com.quarvel"},
      {"$APPCACHE", local / "com.quarvel"},
      {"$RUNTIME", std::nullopt},
      {"$FONT", std::nullopt},
      {"$EXE", std::nullopt},
      {"$NOWHERE", std::nullopt},
  };
  for (const auto& [variable, expected] : cases)
    EXPECT_EQ(f.resolve(variable), expected) << variable;
}

}  // namespace
}  // namespace quarvel::context::testing
