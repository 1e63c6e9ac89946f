// The shell's cases that rest on POSIX: the XDG folder rules and start-at-login entry, and
// named pipes and devices put in place of a file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "common/testing/temp_dir.h"
#include "platform/environment.h"
#include "shell/paths.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/window_state.h"
#include "shell/tests/fixture.h"

namespace quarvel::shell {
namespace {

namespace fs = std::filesystem;

TEST(Paths, FollowTheBaseDirectoryRules) {
  std::map<std::string, std::string> env{{"HOME", "/home/u"}};
  // Holds the map by reference, so the edits below reach the same resolver. The changed answers
  // show that it looks variables up at each call and keeps none from its construction.
  auto lookup = [&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  PathResolver p("dev.quarvel.app", lookup, fs::path("/opt/quarvel/bin/quarvel"));
  EXPECT_EQ(*p.app_data_dir(), fs::path("/home/u/.local/share/dev.quarvel.app"));
  EXPECT_EQ(*p.app_config_dir(), *p.app_data_dir());
  EXPECT_EQ(*p.app_log_dir(), fs::path("/home/u/.local/share/dev.quarvel.app/logs"));
  EXPECT_EQ(*p.config_dir(), fs::path("/home/u/.config"));
  EXPECT_EQ(*p.temp_dir(), fs::path("/tmp"));
  // Resources are looked for in the folder of the executable passed in above.
  EXPECT_EQ(*p.resource_dir(), fs::path("/opt/quarvel/bin"));

  env["XDG_DATA_HOME"] = "/data";
  // A relative path does not count, so config_dir falls back to .config under HOME as if the
  // variable were unset.
  env["XDG_CONFIG_HOME"] = "relative/ignored";
  env["TMPDIR"] = "/var/tmp";
  EXPECT_EQ(*p.app_data_dir(), fs::path("/data/dev.quarvel.app"));
  EXPECT_EQ(*p.config_dir(), fs::path("/home/u/.config"));
  EXPECT_EQ(*p.temp_dir(), fs::path("/var/tmp"));

  env.erase("HOME");
  EXPECT_TRUE(p.app_data_dir()) << "XDG_DATA_HOME alone is enough";
  EXPECT_FALSE(p.home_dir());
  // Neither source is left: HOME is gone and XDG_CONFIG_HOME is still the relative path.
  EXPECT_FALSE(p.config_dir());
  env.erase("XDG_DATA_HOME");
  EXPECT_FALSE(p.app_data_dir());

  PathResolver bad("../escape", lookup);
  EXPECT_FALSE(bad.app_data_dir());
}

TEST(AutostartPlugin, EnableDisableAndIsEnabledThroughTheCommands) {
  common::testing::TempDir dir("quarvel-autostart");
  const auto saved = platform::get_env("XDG_CONFIG_HOME");
  // Set before the application is built, so the entry is written under the temporary folder and
  // not among the user's own start-up entries. A false result here means success.
  ASSERT_FALSE(platform::set_env("XDG_CONFIG_HOME", dir.path().string()));
  testing::TestApp t;
  Builder b;
  b.plugin(autostart::init());
  ASSERT_TRUE(t.build(std::move(b)));
  t.open("main");
  const fs::path entry = dir.path() / "autostart" / (t.handle().config().identifier + ".desktop");
  auto call = [&](const char* command) {
    return t.driver->invoke_wait("main", std::string("plugin:autostart|") + command);
  };
  EXPECT_EQ(call("is_enabled"), InvokeResult(Json(false)));
  EXPECT_EQ(call("disable"), InvokeResult(Json(nullptr))) << "nothing to remove is no error";
  EXPECT_EQ(call("enable"), InvokeResult(Json(nullptr)));
  EXPECT_EQ(call("is_enabled"), InvokeResult(Json(true)));
  // The entry starts this very program, by its absolute path, and nothing is left beside it.
  std::ifstream in(entry);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  // On Linux this link leads to the running binary, which gives the absolute path that the entry
  // must contain.
  const auto exe = fs::read_symlink("/proc/self/exe").string();
  // The leading newline ties the match to the start of a line, so a key that merely ends in "Exec"
  // does not satisfy it.
  EXPECT_NE(text.find("\nExec=\"" + exe + "\"\n"), std::string::npos) << text;
  // A temporary file left over from writing the entry would make this two.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
            1);
  // Switched off by the desktop's start-up settings, the entry no longer counts.
  std::ofstream(entry, std::ios::app) << "Hidden = true\n";
  EXPECT_EQ(call("is_enabled"), InvokeResult(Json(false)));
  // Enabling again has to undo the Hidden line, even though the entry file already exists.
  EXPECT_EQ(call("enable"), InvokeResult(Json(nullptr)));
  EXPECT_EQ(call("is_enabled"), InvokeResult(Json(true)));
  EXPECT_EQ(call("disable"), InvokeResult(Json(nullptr)));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call("is_enabled"), InvokeResult(Json(false)));
  // The variable belongs to the whole process, so later tests would see the temporary path. One
  // that was not set before is removed, not left empty.
  if (saved)
    platform::set_env("XDG_CONFIG_HOME", *saved);
  else
    platform::unset_env("XDG_CONFIG_HOME");
}

TEST(Autostart, DisableRemovesTheEntry) {
  common::testing::TempDir dir("quarvel-autostart");
  auto entry = dir.path() / "autostart" / "dev.quarvel.app.desktop";
  // The path contains a space and there is an argument, so the quoting shows: each word on the
  // Exec line gets quotes of its own.
  autostart::Autostart a(entry, "/opt/my app/quarvel", {"--minimized"}, "Quarvel");
  EXPECT_EQ(a.is_enabled(), Result<bool>(false));
  EXPECT_TRUE(a.disable()) << "nothing to remove is no error";
  // The "autostart" folder does not exist yet, so enabling has to create it along with the entry.
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled(), Result<bool>(true));
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=\"/opt/my app/quarvel\" \"--minimized\"\n"), std::string::npos) << text;
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(fs::exists(entry));
}

// The state file is read at start-up: a pipe or a device in its place must neither hold the
// start nor be read without end. Either counts as no saved state; a real file still loads.
TEST(WindowState, APipeOrADeviceInPlaceOfTheFileIsIgnoredAtOnce) {
  common::testing::TempDir dir("quarvel-window-state");
  const fs::path pipe = dir.path() / ".window-state.json";
  // Nothing ever opens this pipe for writing, so a plain blocking open for reading would wait
  // forever.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  window_state::WindowStateStore store;
  // The calls ending in _locked are made while this guard is held, and it stays held to the end of
  // the test.
  auto guard = store.lock();
  const window_state::SavedWindow saved{.width = 800, .height = 600, .x = 10, .y = 20};
  // The two fail in different ways: the pipe can block the open, while /dev/zero opens at once but
  // never reaches an end.
  for (const fs::path& file : {pipe, fs::path("/dev/zero")}) {
    // Filled before each load, so an empty cache afterwards shows that the load discarded the old
    // entries and did not just add none.
    store.cache_locked()["main"] = saved;
    store.load_locked(file);
    EXPECT_TRUE(store.cache_locked().empty()) << file;
  }
  const fs::path real = dir.path() / "real.json";
  // The temporary stream is closed at the semicolon, so the file is complete before it is loaded.
  std::ofstream(real) << window_state::serialize({{"main", saved}});
  store.load_locked(real);
  EXPECT_EQ(store.cache_locked(), (window_state::Cache{{"main", saved}}));
}

}  // namespace
}  // namespace quarvel::shell
