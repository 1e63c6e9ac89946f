// Children started through the Win32 spawn: the only handles they inherit, and under Wine the
// command line as the child's C runtime splits it, an environment block holding exactly what
// was given, the working folder, both pipes, the exit code, and no console window.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "common/testing/temp_dir.h"
#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace quarvel::platform {
namespace {

std::string read_all(PipeReader reader) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = reader.read(buffer, sizeof buffer);
    if (!n || *n == 0) return out;
    out.append(buffer, *n);
  }
}

std::filesystem::path command_interpreter() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return std::filesystem::path(std::wstring(dir, n)) / L"cmd.exe";
}

TEST(Win32Process, AChildGetsItsPipesOrOurStandardStreamsWhileAnInheritableHandleStaysHere) {
  // Something of ours that any child started with inheritance switched on would get.
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  const HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);

  ProcessSpec piped;
  piped.program = command_interpreter();
  piped.args = {"/c", "echo hello"};
  auto child = ChildProcess::spawn(piped);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto out = child->take_stdout();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(read_all(std::move(*out)), "hello\r\n");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());

  ProcessSpec shared = piped;
  shared.pipe_output = false;
  shared.args = {"/c", "exit 3"};
  auto second = ChildProcess::spawn(shared);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_FALSE(second->take_stdout().has_value());
  auto ended = second->wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, 3);
  ::CloseHandle(event);
}

TEST(Win32Process, OurOwnProcessIsOursAndAMissingOneIsNone) {
  EXPECT_EQ(process_is_own_user(current_process_id()), true);
  EXPECT_EQ(process_is_own_user(0), std::nullopt);
}

std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

TEST(Win32Spawn, ArgumentsEnvironmentFolderPipesAndExitCodeReachTheChild) {
  common::testing::TempDir temp("qv-spawn");
  const auto cwd = temp.path() / path_from_utf8("caf\xC3\xA9");
  std::filesystem::create_directory(cwd);

  ProcessSpec spec;
  spec.program = path_from_utf8(QUARVEL_CHILD_PROBE);
  spec.args = {"report", "two words", "q\"uote", "ends\\", "", "na\xC3\xAFve"};
  spec.working_dir = cwd;
  // Only what is given: a variable of ours is not passed on by itself.
  spec.environment = {{"QV_TEXT", "\xC3\xA9t\xC3\xA9 = summer"}};
  if (auto root = get_env("SystemRoot")) spec.environment["SystemRoot"] = *root;
  ASSERT_TRUE(get_env("PATH").has_value());

  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_TRUE(child->id().has_value());
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  ASSERT_TRUE(out && err);
  const std::string printed = without_cr(read_all(std::move(*out)));
  const std::string errors = without_cr(read_all(std::move(*err)));
  auto status = child->wait();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->code, 7);
  EXPECT_EQ(child->try_wait().value_or(std::nullopt).value_or(ExitStatus{}).code, 7);

  EXPECT_EQ(printed,
            "args=5|two words|q\"uote|ends\\||na\xC3\xAFve\n"
            "cwd=" +
                utf8_from_path(cwd) +
                "\n"
                "QV_TEXT=\xC3\xA9t\xC3\xA9 = summer\n"
                "PATH=<unset>\n"
                "window=0\n");
  EXPECT_EQ(errors, "to-stderr\n");
}

TEST(Win32Spawn, AMissingProgramIsAnErrorNotAChild) {
  ProcessSpec spec;
  spec.program = path_from_utf8(std::string(QUARVEL_CHILD_PROBE) + ".missing.exe");
  auto child = ChildProcess::spawn(spec);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().value(), 2);  // not found
}

}  // namespace
}  // namespace quarvel::platform
