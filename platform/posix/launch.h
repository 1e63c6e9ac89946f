#pragma once

// Starting helper programs for the POSIX services: argv[0] is looked up on PATH and the
// arguments are passed as they are, never through a shell. Also what every child we start
// shares: its spawn attributes and its reaping.

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace quarvel::platform::posix {

// Spawn attributes of a child of ours: no blocked signals, SIGPIPE, SIGINT and SIGTERM at their
// default action whatever we inherited, and on request a process group of its own.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool own_process_group);
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Waits for `pid` on a detached thread, so a child nobody waits for never lingers as a zombie.
void reap_in_background(pid_t pid);

// Starts the program and returns at once; the child is reaped in the background so it never
// lingers as a zombie. Standard input and output go to /dev/null.
std::error_code spawn_detached(const std::vector<std::string>& argv);

// Starts the program and waits for its exit status, at most `timeout`; a child still running
// then is killed and the wait reports a time-out.
[[nodiscard]] std::expected<int, std::error_code> run_to_exit(const std::vector<std::string>& argv,
                                                              std::chrono::milliseconds timeout);

}  // namespace quarvel::platform::posix
