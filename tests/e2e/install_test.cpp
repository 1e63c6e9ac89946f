// Installing the built program into a private prefix, as a user would with cmake --install,
// and asking the desktop's own tool which launcher opens quarvel: links.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/temp_dir.h"
#include "quarvel/build_settings.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Runs a shell command with `env` added to its environment; its exit status and output.
std::pair<int, std::string> run(const std::string& command, const std::string& env = "") {
  std::string full = env.empty() ? command : "env " + env + " " + command;
  FILE* pipe = ::popen((full + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The width and height a PNG file's header gives; zeros when it is none.
std::pair<unsigned, unsigned> png_size(const fs::path& path) {
  const std::string bytes = read_file(path);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto number = [&](std::size_t at) {
    unsigned n = 0;
    for (std::size_t i = at; i < at + 4; ++i) n = n << 8 | static_cast<unsigned char>(bytes[i]);
    return n;
  };
  return {number(16), number(20)};
}

bool executable(const fs::path& p) {
  return fs::is_regular_file(p) && ::access(p.c_str(), X_OK) == 0;
}

class Install : public ::testing::Test {
 protected:
  // Installs the build under `prefix`; the tool's output on failure.
  ::testing::AssertionResult install(const fs::path& prefix, const std::string& env = "") {
    auto [code, out] = run(quoted(QUARVEL_CMAKE) + " --install " + quoted(QUARVEL_BUILD_DIR) +
                               " --prefix " + quoted(prefix),
                           env);
    if (code != 0) return ::testing::AssertionFailure() << out;
    return ::testing::AssertionSuccess();
  }
  // The desktop environment of the test alone: its own data and configuration folders, and no
  // desktop session whose own tools would answer instead.
  std::string desktop_env(const fs::path& data_home) const {
    fs::create_directories(dir_ / "empty");
    return "-u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u "
           "GNOME_DESKTOP_SESSION_ID "
           "-u XDG_MENU_PREFIX HOME=" +
           quoted(dir_.path()) + " XDG_DATA_HOME=" + quoted(data_home) +
           " XDG_CONFIG_HOME=" + quoted(dir_ / "config") +
           " XDG_DATA_DIRS=" + quoted(dir_ / "empty") +
           " XDG_CONFIG_DIRS=" + quoted(dir_ / "empty");
  }
  std::string launcher_name() const { return std::string(build::kIdentifier) + ".desktop"; }

  common::testing::TempDir dir_{"quarvel-install"};
};

// A per-user install: the prefix ~/.local puts the launcher where the desktop looks.
TEST_F(Install, InstalledLauncherOpensQuarvelLinks) {
  const fs::path prefix = dir_ / ".local";
  ASSERT_TRUE(install(prefix));

  const fs::path program = prefix / "lib/quarvel/quarvel";
  EXPECT_TRUE(executable(program));
  ASSERT_TRUE(fs::is_symlink(prefix / "bin/quarvel"));
  EXPECT_EQ(fs::read_symlink(prefix / "bin/quarvel"), "../lib/quarvel/quarvel");
  EXPECT_EQ(fs::canonical(prefix / "bin/quarvel"), fs::canonical(program));
  // The desktop backend and the resources beside the program, where it looks for them.
#ifdef QUARVEL_DESKTOP_MODULE
  EXPECT_TRUE(fs::is_regular_file(prefix / "lib/quarvel" / QUARVEL_DESKTOP_MODULE));
#endif
  EXPECT_TRUE(executable(prefix / "lib/quarvel/resources/agent/pellisor"));
  EXPECT_TRUE(executable(prefix / "lib/quarvel/resources/agent/quarvel-agent"));
  EXPECT_TRUE(fs::is_directory(prefix / "lib/quarvel/resources/config"));
  for (unsigned size : {32u, 128u, 256u}) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    const fs::path icon = prefix / "share/icons/hicolor" / folder / "apps" /
                          (std::string(build::kIdentifier) + ".png");
    EXPECT_EQ(png_size(icon), std::make_pair(size, size)) << icon;
  }

  const fs::path launcher = prefix / "share/applications" / launcher_name();
  const std::string text = read_file(launcher);
  EXPECT_NE(text.find("\nExec=" + (prefix / "bin/quarvel").string() + " %u\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/quarvel;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=" + std::string(build::kIdentifier) + "\n"), std::string::npos);
  if (auto [code, out] = run("command -v desktop-file-validate"); code == 0) {
    auto [valid, complaints] = run("desktop-file-validate " + quoted(launcher));
    EXPECT_EQ(valid, 0) << complaints;
  }

  auto [code, answer] =
      run("xdg-mime query default x-scheme-handler/quarvel", desktop_env(prefix / "share"));
  if (code == 127) GTEST_SKIP() << "xdg-utils is not installed (scripts/install-deps)";
  EXPECT_EQ(answer, launcher_name() + "\n");
}

// A prefix with a blank and a percent sign: the launcher quotes the program's path and doubles
// the percent sign, as the format asks.
TEST_F(Install, LauncherQuotesAProgramPathWithBlanks) {
  const fs::path prefix = dir_ / "my 100% apps";
  ASSERT_TRUE(install(prefix));
  const fs::path launcher = prefix / "share/applications" / launcher_name();
  const std::string text = read_file(launcher);
  const std::string exec = (dir_ / "my 100%% apps/bin/quarvel").string();
  EXPECT_NE(text.find("\nExec=\"" + exec + "\" %u\n"), std::string::npos) << text;
  if (auto [code, out] = run("command -v desktop-file-validate"); code == 0) {
    auto [valid, complaints] = run("desktop-file-validate " + quoted(launcher));
    EXPECT_EQ(valid, 0) << complaints;
  }
  EXPECT_TRUE(executable(prefix / "bin/quarvel"));
}

// A package being built stages the files under DESTDIR; the launcher names the final place and
// nothing is written outside the staging folder.
TEST_F(Install, AStagedInstallStaysUnderDestdir) {
  const fs::path stage = dir_ / "stage";
  const fs::path prefix = dir_ / "final";
  ASSERT_TRUE(install(prefix, "DESTDIR=" + quoted(stage)));
  EXPECT_FALSE(fs::exists(prefix));
  const fs::path staged = stage / prefix.relative_path();
  EXPECT_TRUE(executable(staged / "lib/quarvel/quarvel"));
  EXPECT_EQ(fs::read_symlink(staged / "bin/quarvel"), "../lib/quarvel/quarvel");
  const std::string text = read_file(staged / "share/applications" / launcher_name());
  EXPECT_NE(text.find("\nExec=" + (prefix / "bin/quarvel").string() + " %u\n"), std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(staged / "share/applications/mimeinfo.cache"))
      << "the desktop's cache is the installed system's business";
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(stage)) top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{*prefix.relative_path().begin()});
}

}  // namespace
}  // namespace quarvel
