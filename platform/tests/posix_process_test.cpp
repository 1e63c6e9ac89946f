#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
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

// A socket listening on 127.0.0.1 at a port of the system's choice, opened the way a library
// that knows nothing of close-on-exec opens one. Answers the descriptor and the port.
std::pair<int, std::uint16_t> listen_on_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return {-1, 0};
  return {fd, ntohs(address.sin_port)};
}

// Lists the descriptors the shell holds, leaving out the one its own listing used.
constexpr const char* kListDescriptors =
    "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && printf '%s ' \"${f##*/}\"; done";

// What a child started with `spec` finds open: the descriptors of the shell it runs.
std::set<std::string> descriptors_of_child(ProcessSpec spec) {
  spec.program = "/bin/sh";
  spec.args = {"-c", kListDescriptors};
  auto child = ChildProcess::spawn(spec);
  if (!child) return {"spawn failed"};
  auto out = child->take_stdout();
  std::istringstream words(out ? drain(*out) : "");
  (void)child->wait();
  std::set<std::string> fds;
  for (std::string fd; words >> fd;) fds.insert(fd);
  return fds;
}

TEST(ProcessTest, AChildGetsOnlyItsStandardStreams) {
  // What the parent holds without close-on-exec: a listening socket, an open log file.
  common::testing::TempDir dir("process-test");
  const auto [socket_fd, port] = listen_on_loopback();
  ASSERT_GE(socket_fd, 0);
  const int log_fd = ::open((dir.path() / "app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(log_fd, 0);

  ProcessSpec piped;
  EXPECT_EQ(descriptors_of_child(piped), (std::set<std::string>{"0", "1", "2"}));
  // Standard error shared with us rather than piped: still nothing else.
  ProcessSpec shared;
  shared.pipe_output = false;
  {
    // Only standard output can be read here, so the listing goes through a pipe of our own.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int saved = ::dup(1);
    ASSERT_EQ(::dup2(ends[1], 1), 1);
    ::close(ends[1]);
    shared.program = "/bin/sh";
    shared.args = {"-c", kListDescriptors};
    auto child = ChildProcess::spawn(shared);
    ::dup2(saved, 1);
    ::close(saved);
    ASSERT_TRUE(child.has_value());
    PipeReader reader{UniqueHandle(ends[0])};
    EXPECT_EQ(drain(reader), "0 1 2 ");
    (void)child->wait();
  }
  ::close(log_fd);
  ::close(socket_fd);
}

TEST(ProcessOwnerTest, AnotherUsersProcessAndListenerAreNotOurs) {
  const auto [socket_fd, port] = listen_on_loopback();
  ASSERT_GE(socket_fd, 0);
  EXPECT_EQ(port_listener_is_own_user(port), true);
  EXPECT_EQ(process_is_own_user(current_process_id()), true);
  ::close(socket_fd);
  EXPECT_EQ(port_listener_is_own_user(port), std::nullopt);  // nobody listens there now

  if (::geteuid() != 0) GTEST_SKIP() << "another user's process needs root to start";
  // A process of the unprivileged user "nobody", listening on a port of its own.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ends[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const auto [fd, theirs] = listen_on_loopback();
    if (fd < 0) ::_exit(4);
    if (::write(ends[1], &theirs, sizeof theirs) != sizeof theirs) ::_exit(5);
    for (;;) ::pause();
  }
  ::close(ends[1]);
  std::uint16_t theirs = 0;
  const bool told = ::read(ends[0], &theirs, sizeof theirs) == sizeof theirs;
  ::close(ends[0]);
  if (told) {
    EXPECT_EQ(process_is_own_user(static_cast<std::uint32_t>(pid)), false);
    EXPECT_EQ(port_listener_is_own_user(theirs), false);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(told) << "the other user's listener did not start";
  EXPECT_EQ(process_is_own_user(static_cast<std::uint32_t>(pid)), std::nullopt);  // gone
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
