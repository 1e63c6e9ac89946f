// The path plugin's folders on Windows: the known folders of a profile of the test's own.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/temp_dir.h"
#include "platform/path_text.h"
#include "platform/testing/user_folders.h"
#include "shell/tests/core_plugins_fixture.h"

namespace quarvel::shell {
namespace {

namespace fs = std::filesystem;
using testing::CorePlugins;
using testing::EnvGuard;

TEST_F(CorePlugins, PathFoldersAreTheKnownFoldersOfTheProfile) {
  EnvGuard env({"TMP"});
  common::testing::TempDir temp("quarvel-core-path");
  const fs::path home = temp.path() / platform::path_from_utf8("profil caf\xC3\xA9");
  platform::testing::UserFoldersUnder profile(home);
  const fs::path roaming = home / "AppData" / "Roaming";
  const fs::path local = home / "AppData" / "Local";
  const fs::path templates = roaming / "Microsoft" / "Windows" / "Templates";
  for (const fs::path& folder :
       {home / "Music", home / "Downloads", home / "Pictures", home / "Desktop", templates})
    fs::create_directories(folder);
  fs::create_directories(temp.path() / "tmp");
  ASSERT_FALSE(platform::set_env("TMP", platform::utf8_from_path(temp.path() / "tmp")));
  const std::string id = t.handle().config().identifier;
  struct Case {
    int directory;
    std::optional<fs::path> folder;  // none: no such folder here
  };
  const Case cases[] = {
      {1, home / "Music"},
      {2, local},
      {3, roaming},
      {4, roaming},
      {5, local},
      {6, std::nullopt},  // no Documents folder in this profile
      {7, home / "Downloads"},
      {8, home / "Pictures"},
      {9, std::nullopt},
      {10, std::nullopt},
      {12, temp.path() / "tmp"},
      {13, roaming / id},
      {14, roaming / id},
      {15, local / id},
      {16, local / id},
      {17, roaming / id / "logs"},
      {18, home / "Desktop"},
      {19, std::nullopt},  // Windows has no folder of the user's programs, runtime or fonts
      {20, std::nullopt},
      {21, home},
      {22, std::nullopt},
      {23, templates},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    auto got = call("plugin:path|resolve_directory", {{"directory", c.directory}});
    if (c.folder) {
      ASSERT_TRUE(got) << got.error().dump();
      EXPECT_EQ(*got, platform::utf8_from_path(*c.folder));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().get<std::string>().starts_with("unknown path")) << got.error();
    }
  }
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", 14}, {"path", "a/b.json"}}),
            platform::utf8_from_path(roaming / id / "a" / "b.json"));
  // A path given with a folder stays inside it: a drive, a root or a share leaves it as surely
  // as "..".
  for (const char* escape : {"..\\x", "a\\..\\..\\x", "a/../../x", "C:\\Windows", "\\Windows",
                             "/Windows", "C:x", "\\\\server\\share\\x"})
    EXPECT_NE(error("plugin:path|resolve_directory", {{"directory", 14}, {"path", escape}}), "")
        << escape;
  // Without the roaming folder the application's folders in it cannot be named.
  fs::remove_all(roaming);
  EXPECT_TRUE(
      error("plugin:path|resolve_directory", {{"directory", 14}}).starts_with("unknown path"));
}

}  // namespace
}  // namespace quarvel::shell
