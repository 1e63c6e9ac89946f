/*
 * Turns an argument list into a running child with its standard streams on /dev/null. Both
 * launchers go through start() and differ in who collects the child: spawn_detached hands the pid
 * to a detached thread, while run_to_exit polls for it itself until the deadline. Only one of them
 * may wait for a given pid, since it can be reused once collected.
 */
#include "platform/posix/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace quarvel::platform::posix {
namespace {

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

std::expected<pid_t, std::error_code> start(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(errno_code(EINVAL));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // These pointers reach into the caller's strings, so argv must stay unchanged until the spawn
  // call returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of ours beyond the standard streams lives on in a helper program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A desktop handler outlives us and must not share our signals or process group.
  const SpawnAttributes attr(true);

  pid_t pid = 0;
  // The error number comes back as the return value, not through errno; a program missing from
  // PATH gives ENOENT, which callers can test for.
  int rc = posix_spawnp(&pid, args[0], &actions, attr.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(errno_code(rc));
  return pid;
}

}  // namespace

SpawnAttributes::SpawnAttributes(bool own_process_group) {
  posix_spawnattr_init(&attr_);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so clearing the mask alone would not restore
  // these.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_process_group) {
    // Group 0 stands for a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr_, flags);
}

SpawnAttributes::~SpawnAttributes() {
  posix_spawnattr_destroy(&attr_);
}

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::error_code spawn_detached(const std::vector<std::string>& argv) {
  auto pid = start(argv);
  if (!pid) return pid.error();
  reap_in_background(*pid);
  return {};
}

std::expected<int, std::error_code> run_to_exit(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds timeout) {
  auto pid = start(argv);
  if (!pid) return std::unexpected(pid.error());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Checked before the clock, so a child that has already ended yields its status even when the
    // deadline has passed.
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) break;
    if (r < 0 && errno != EINTR) return std::unexpected(errno_code(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(*pid, SIGKILL);
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(errno_code(ETIMEDOUT));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal is folded into the same int as shells do it: SIGKILL, 9, gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace quarvel::platform::posix
