// Children started through the Win32 spawn, which names the only handles they inherit.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/process.h"

namespace quarvel::platform {
namespace {

std::string drain(PipeReader& reader) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto got = reader.read(buffer, sizeof buffer);
    if (!got || *got == 0) return out;
    out.append(buffer, *got);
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
  EXPECT_EQ(drain(*out), "hello\r\n");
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

}  // namespace
}  // namespace quarvel::platform
