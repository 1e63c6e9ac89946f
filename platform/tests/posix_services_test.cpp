/*
 * Checks the POSIX side of the platform layer against the machine it runs on: environment lookup,
 * system facts, the home folder and the opener that hands paths to desktop helpers. The facts
 * tests read sources such as gethostname and /etc/os-release themselves and compare. The opener
 * tests write small shell scripts into a temporary folder, pass them to make_opener as its
 * commands, and wait for the file of arguments a script leaves behind. Two tests change
 * process-wide environment variables and put them back.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "common/testing/file_text.h"
#include "common/testing/temp_dir.h"
#include "platform/environment.h"
#include "platform/facts_text.h"
#include "platform/known_folders.h"
#include "platform/posix/opener_posix.h"
#include "platform/system_facts.h"

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(PosixEnvironment, NamesInOtherLettersAreOtherVariables) {
  using Env = std::map<std::string, std::string>;
  Env env{{"Path", "/opt"}, {"OTHER", "x"}};
  EXPECT_EQ(find_variable(env, "PATH"), std::nullopt);
  EXPECT_EQ(find_variable(env, "Path"), "/opt");
  // PATH does not match the existing Path, so it becomes a third entry, while OTHER is overwritten
  // in place.
  set_variable(env, "PATH", "/node:/bin");
  set_variable(env, "OTHER", "y");
  EXPECT_EQ(env, (Env{{"OTHER", "y"}, {"PATH", "/node:/bin"}, {"Path", "/opt"}}));
}

TEST(NativeSystemFacts, ReportThisMachine) {
  const auto& f = native_system_facts();
  char host[256] = {};
  // Leaving the last byte out keeps it zero, so the name stays terminated even if it fills the
  // buffer.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(f.host_name(), std::string(host));
  EXPECT_EQ(f.os_name(), "Linux");
  EXPECT_EQ(f.platform(), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(f.cpu_arch(), "x86_64");
  EXPECT_EQ(f.target_arch(), "x64");
#endif
  EXPECT_EQ(f.os_type(), "linux");
  EXPECT_EQ(f.family(), "unix");
  EXPECT_EQ(f.end_of_line(), "\n");
  if (fs::exists("/etc/os-release")) {
    ASSERT_TRUE(f.long_os_version().has_value());
    EXPECT_FALSE(f.long_os_version()->empty());
    if (auto id = os_release_version_id(common::testing::file_text("/etc/os-release"))) {
      EXPECT_EQ(f.os_version(), id);
    }
  }
  ASSERT_TRUE(f.os_version().has_value());  // the kernel release when os-release has no number
  EXPECT_FALSE(f.os_version()->empty());
  if (fs::exists("/etc/machine-id")) {
    auto id = f.machine_id();
    ASSERT_TRUE(id.has_value());
    std::string raw = common::testing::file_text("/etc/machine-id");
    // The id comes without the newline that ends the file, so it is added back for the comparison.
    EXPECT_EQ(*id + "\n", raw);
  }
  // A machine may have no address to report. One that is reported must be six upper-case pairs and
  // not the all-zero address that loopback has.
  if (auto mac = f.mac_address()) {
    EXPECT_TRUE(std::regex_match(*mac, std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}"))) << *mac;
    EXPECT_NE(*mac, "00:00:00:00:00:00");
  }
}

TEST(NativeSystemFacts, LocaleAndZoneFollowTheEnvironment) {
  const auto& f = native_system_facts();
  // Copied into strings at once, because a later setenv may invalidate what getenv returned. Empty
  // means the variable is unset again at the end.
  std::string saved_tz = std::getenv("TZ") ? std::getenv("TZ") : "";
  std::string saved_all = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  // The facts object was fetched before the variables changed, so both values must be read at each
  // call. The locale loses its encoding, and its underscore becomes a hyphen.
  EXPECT_EQ(f.time_zone(), "Asia/Shanghai");
  EXPECT_EQ(f.ui_locale(), "de-DE");
  ::setenv("LC_ALL", "C", 1);
  // The C locale names no language, so there is no value rather than a made-up tag.
  EXPECT_EQ(f.ui_locale(), std::nullopt);
  saved_tz.empty() ? ::unsetenv("TZ") : ::setenv("TZ", saved_tz.c_str(), 1);
  saved_all.empty() ? ::unsetenv("LC_ALL") : ::setenv("LC_ALL", saved_all.c_str(), 1);
}

TEST(HomeDir, ComesFromTheAccountNotFromHome) {
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/somewhere/else", 1);
  auto home = home_dir();
  ::setenv("HOME", saved.c_str(), 1);
  // HOME is already restored here, so an ASSERT that leaves the test early cannot leak the false
  // value into later tests.
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, std::string(::getpwuid(::getuid())->pw_dir));
}

// Helper programs replaced by scripts that record their arguments one per line.
class FakeDesktop : public ::testing::Test {
 protected:
  // Arguments go to a temporary name that is then renamed, so wait_args, which only looks for the
  // final name, never reads a half-written file. A script called "open" leaves "open.args" beside
  // itself.
  fs::path script(const std::string& name, int exit_code) {
    fs::path p = dir_ / name;
    // The unnamed stream closes at the end of the statement. Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream(p)
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
        << "mv \"$0.args.tmp\" \"$0.args\"\nexit " << exit_code << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // Polls for up to 500 times 10 ms, about five seconds, since the helper is a separate process
  // that may finish after the opener returns.
  static std::string wait_args(const fs::path& script) {
    fs::path args = script.string() + ".args";
    for (int i = 0; i < 500 && !fs::exists(args); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return common::testing::file_text(args);
  }

  common::testing::TempDir temp_{"qv-opener"};
  // Initialised from temp_, so it must stay declared after it.
  const fs::path dir_ = temp_.path();
};

TEST_F(FakeDesktop, PathReachesTheHandlerAsOneUninterpretedArgument) {
  fs::path opener = script("open", 0);
  // The first command does not exist, so the opener has to move on to the second, whose fixed
  // argument "open" comes before the path.
  auto o =
      posix::make_opener({{{(dir_ / "not-installed").string()}, {opener.string(), "open"}}, {}});
  std::string odd = (dir_ / "a b $(touch pwned) 'q\" ;x").string();
  // The opener's calls return an error code, so false means success.
  EXPECT_FALSE(o->open_with_default(odd));
  EXPECT_EQ(wait_args(opener), "open\n" + odd + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(FakeDesktop, RelativePathStartingWithDashIsMadeAbsolute) {
  fs::path opener = script("open", 0);
  auto o = posix::make_opener({{{opener.string()}}, {}});
  // Passed on as it is, "-rf" could be taken for options; with the current folder in front it
  // starts with a slash.
  EXPECT_FALSE(o->open_folder("-rf"));
  EXPECT_EQ(wait_args(opener), (fs::current_path() / "-rf").string() + "\n");
}

TEST_F(FakeDesktop, NoHandlerInstalledIsAnError) {
  auto o = posix::make_opener({{{(dir_ / "none1").string()}, {(dir_ / "none2").string()}}, {}});
  EXPECT_EQ(o->open_folder("/tmp"), std::errc::no_such_file_or_directory);
}

TEST_F(FakeDesktop, RevealAsksTheFileManagerWithAnEncodedUri) {
  fs::path show = script("show", 0);
  auto o = posix::make_opener({{}, {show.string(), "call"}});
  EXPECT_FALSE(o->reveal("/tmp/it's a file"));
  // The script prints a one-entry list, then an empty last argument as a blank line. A raw
  // apostrophe would end the quoted URI early, hence %27.
  EXPECT_EQ(wait_args(show), "call\n['file:///tmp/it%27s%20a%20file']\n\n");
}

TEST_F(FakeDesktop, RevealFallsBackToOpeningTheFolder) {
  // Exit code 1 counts as a failed reveal, and the opener is then given the parent folder instead
  // of the file.
  fs::path show = script("show", 1);
  fs::path opener = script("open", 0);
  auto o = posix::make_opener({{{opener.string()}}, {show.string()}});
  EXPECT_FALSE(o->reveal("/tmp/some/file.txt"));
  EXPECT_EQ(wait_args(opener), "/tmp/some\n");
}

}  // namespace
}  // namespace quarvel::platform
