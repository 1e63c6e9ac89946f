#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/testing/temp_dir.h"
#include "platform/process.h"

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string drain(PipeReader& reader) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto got = reader.read(buffer, sizeof buffer);
    if (!got || *got == 0) return out;
    out.append(buffer, *got);
  }
}

bool alive(std::uint32_t pid) {
  auto r = is_process_running(pid);
  return r && *r;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(ProcessTest, RunsInItsFolderWithItsEnvironmentAndPipedOutput) {
  common::testing::TempDir dir("process-test");
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "pwd; echo \"$ONLY\" \"${HOME-unset}\"; echo oops >&2; exit 7"};
  spec.working_dir = dir.path();
  spec.environment = {{"ONLY", "value with spaces"}};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ASSERT_TRUE(child->id().has_value());
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  ASSERT_TRUE(out && err);
  EXPECT_FALSE(child->take_stdout().has_value());  // handed out once
  EXPECT_EQ(drain(*out), fs::canonical(dir.path()).string() + "\nvalue with spaces unset\n");
  EXPECT_EQ(drain(*err), "oops\n");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->to_string(), "exit code: 7");
  EXPECT_FALSE(child->id().has_value());  // reaped
  auto again = child->try_wait();
  ASSERT_TRUE(again.has_value() && again->has_value());
}

TEST(ProcessTest, TryWaitDoesNotBlockAndAMissingProgramFails) {
  ProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"5"};
  spec.pipe_output = false;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value());
  auto status = child->try_wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->has_value());
  auto ended = terminate_process_tree(*child->id(), true);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->processes, 1u);
  auto final_status = child->wait();
  ASSERT_TRUE(final_status.has_value());
  EXPECT_EQ(final_status->to_string(), "signal: 9");

  spec.program = "/nonexistent/program";
  EXPECT_FALSE(ChildProcess::spawn(spec).has_value());
}

// The state the system shows for a process's first thread.
std::optional<char> first_thread_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

// In the child: a second thread waits for the pipe to close and then ends the process; the
// first thread ends at once.
[[noreturn]] void leave_a_thread_behind(int read_end) {
  static int fd = read_end;
  pthread_t thread;
  if (pthread_create(
          &thread, nullptr,
          [](void*) -> void* {
            char b;
            while (::read(fd, &b, 1) > 0) {
            }
            ::_exit(0);
          },
          nullptr) != 0)
    ::_exit(3);
  // The thread's own exit, not the process's; no unwinding through the test framework.
  ::syscall(SYS_exit, 0);
  ::_exit(4);
}

TEST(ProcessTest, AProcessRunsUntilItsLastThreadHasEnded) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[1]);
    leave_a_thread_behind(pipe_fds[0]);
  }
  ::close(pipe_fds[0]);
  ASSERT_TRUE(eventually([&] { return first_thread_state(pid) == 'Z'; }));
  EXPECT_TRUE(alive(static_cast<std::uint32_t>(pid)));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // the system agrees: not ended yet

  ::close(pipe_fds[1]);
  EXPECT_TRUE(eventually([&] { return !alive(static_cast<std::uint32_t>(pid)); }));
  ASSERT_EQ(::waitpid(pid, &status, WNOHANG), pid);  // ended: ready to be collected
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcessTest, TreeTerminationReachesGrandchildren) {
  common::testing::TempDir dir("process-tree");
  const auto pid_file = dir / "grandchild";
  ProcessSpec spec;
  spec.program = "/bin/sh";
  // The grandchild runs in the background; the shell waits for it.
  spec.args = {"-c", "sleep 30 & echo $! > " + pid_file.string() + "; wait"};
  spec.pipe_output = false;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  std::ifstream in(pid_file);
  std::uint32_t grandchild = 0;
  in >> grandchild;
  ASSERT_TRUE(alive(grandchild));
  // The shell writes the id as soon as it has forked; the program follows a moment later.
  EXPECT_TRUE(
      eventually([&] { return process_executable(grandchild) == fs::path("/usr/bin/sleep"); }));

  const auto shell_pid = *child->id();
  auto ended = terminate_process_tree(shell_pid, false);
  ASSERT_TRUE(ended.has_value());
  EXPECT_GE(ended->processes, 2u);
  EXPECT_TRUE(child->wait().has_value());
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));

  // A process that has ended and been reaped, leading no group: nothing is left under its id.
  ProcessSpec quick;
  quick.program = "/bin/true";
  quick.pipe_output = false;
  quick.own_process_group = false;
  auto done = ChildProcess::spawn(quick);
  ASSERT_TRUE(done.has_value());
  const auto done_pid = *done->id();
  ASSERT_TRUE(done->wait().has_value());
  auto none = terminate_process_tree(done_pid, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status.to_string(), "exit code: 128");
}

}  // namespace
}  // namespace quarvel::platform
