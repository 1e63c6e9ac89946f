// The path plugin's folders on POSIX desktops: the base-directory variables and the user-dirs
// settings file under HOME.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.h"
#include "platform/environment.h"
#include "shell/tests/core_plugins_fixture.h"

namespace quarvel::shell {
namespace {

namespace fs = std::filesystem;
using testing::CorePlugins;
using testing::EnvGuard;

// Points HOME, TMPDIR and a user-dirs file into a temporary folder, then asks the path plugin for
// folders by number and compares the answers with what those settings give. The environment is
// saved first and changed before the first command is sent. HOME is taken away only at the end,
// because the earlier checks need it. After the table of folders come a path added to a folder,
// paths that would leave it, and numbers outside the range.
TEST_F(CorePlugins, PathFoldersComeFromThePathResolution) {
  EnvGuard env({"HOME", "TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                "XDG_BIN_HOME", "XDG_RUNTIME_DIR"});
  common::testing::TempDir temp("quarvel-core-path");
  const fs::path home = temp.path() / "home";
  fs::create_directories(home / ".config");
  // The temporary stream closes the file at the end of this statement, so the text is written out
  // before a command needs it. XDG_MUSIC_DIR is set twice, and the later line is expected to win:
  // folder 1 is home/Music, not /srv/music.
  std::ofstream(home / ".config" / "user-dirs.dirs")
      << "# written by the folder tools\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"
         "XDG_MUSIC_DIR=\"/srv/music\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_VIDEOS_DIR=\"$HOME/\"\n";
  // With these unset the answers fall back to places under HOME, such as home/.cache, and values
  // of the machine that runs the tests cannot show through. The calls answer with an error, so
  // false means it worked.
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_BIN_HOME", "XDG_RUNTIME_DIR"})
    ASSERT_FALSE(platform::unset_env(name));
  ASSERT_FALSE(platform::set_env("HOME", home.string()));
  ASSERT_FALSE(platform::set_env("TMPDIR", (temp.path() / "tmp").string()));
  const std::string id = t.handle().config().identifier;
  const fs::path data = home / ".local/share";
  struct Case {
    int directory;
    std::optional<fs::path> folder;  // none: no such folder here
  };
  // Numbers may share a folder: 4 and 5 both give the data folder, and 13, 14 and 15 the same
  // folder with the application's identifier added.
  const Case cases[] = {
      {1, home / "Music"},
      {2, home / ".cache"},
      {3, home / ".config"},
      {4, data},
      {5, data},
      {6, std::nullopt},
      {7, home / "Fetched"},
      {10, std::nullopt},
      {12, temp.path() / "tmp"},
      {13, data / id},
      {14, data / id},
      {15, data / id},
      {16, home / ".cache" / id},
      {17, data / id / "logs"},
      {18, std::nullopt},
      {19, home / ".local/bin"},
      {20, data / "fonts"},
      {21, home},
      {22, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    auto got = call("plugin:path|resolve_directory", {{"directory", c.directory}});
    if (c.folder) {
      ASSERT_TRUE(got) << got.error().dump();
      EXPECT_EQ(*got, c.folder->string());
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().get<std::string>().starts_with("unknown path")) << got.error();
    }
  }
  // The resource folder is the program's own.
  EXPECT_TRUE(ok("plugin:path|resolve_directory", {{"directory", 11}}).is_string());
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", 14}, {"path", "a/b.json"}}),
            (data / id / "a/b.json").string());
  // A null path counts as no path: the answer is the folder itself.
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", 21}, {"path", nullptr}}),
            home.string());
  // A path given with a folder stays inside it.
  for (const char* escape : {"../x", "a/../../x", "/etc/passwd"})
    EXPECT_NE(error("plugin:path|resolve_directory", {{"directory", 14}, {"path", escape}}), "")
        << escape;
  // The nearest numbers outside the range on either side of 1 to 23.
  for (int number : {0, 24})
    EXPECT_EQ(error("plugin:path|resolve_directory", {{"directory", number}}),
              "invalid args `directory` for command `resolve_directory`: invalid value: integer `" +
                  std::to_string(number) + "`, expected a folder number from 1 to 23");
  // Without a home folder the folders under it cannot be named.
  ASSERT_FALSE(platform::unset_env("HOME"));
  EXPECT_TRUE(
      error("plugin:path|resolve_directory", {{"directory", 14}}).starts_with("unknown path"));
}

}  // namespace
}  // namespace quarvel::shell
