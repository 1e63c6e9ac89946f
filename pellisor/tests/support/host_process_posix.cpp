/*
 * Starts the host with posix_spawn and talks to it over pipes. A one-shot run serves all its pipes
 * from a single thread with poll and reaps the process after its outputs have ended. A HostProcess
 * keeps the input and output descriptors and uses blocking reads and writes, until finish closes
 * the input and waits for the exit.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <stdexcept>

#include "pellisor/tests/support/host_process.h"

namespace quarvel::pellisor::testing {
namespace {

struct Spawned {
  pid_t pid;
  int in, out, err;
};

Spawned spawn(const std::string& binary, const Environment& env, bool capture_err) {
  // A host that ends early closes its input; writing on must fail, not kill the caller.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of the host, except for the copies dup2 makes on the
  // standard ones. A host holding its own copy of in[1] would never see its input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (capture_err) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [k, v] : env) {
    entries.push_back(k);
    entries.back().append(1, '=').append(v);
  }
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  // Pointers are taken once all entries stand, as a growing vector could move the strings' bytes.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = binary;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + binary);
  if (!capture_err) {
    ::close(err[0]);
    err[0] = -1;
  }
  return {pid, in[1], out[0], err[0]};
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A host killed by signal 9 gives 137, as a shell reports it.
  return 128 + WTERMSIG(status);
}

bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    // Zero means end of file. Bytes read before it stay in the buffer, so a false result may leave
    // it partly filled.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

HostRun run_host_binary(const std::string& binary, const Environment& env,
                        const std::string& input) {
  const Spawned child = spawn(binary, env, true);
  ::fcntl(child.in, F_SETFL, O_NONBLOCK);
  std::string out, err;
  std::size_t written = 0;
  int in_fd = child.in;
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = child.out, err_fd = child.err;
  while (out_fd >= 0 || err_fd >= 0) {
    // poll ignores negative descriptors and leaves their revents at zero, so -1 marks a closed
    // pipe. Watching all pipes together avoids a deadlock in which the host blocks on a full
    // output while this side blocks on its input.
    pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The descriptor is non-blocking, so a large input goes out in pieces as the pipe has room
      // and the outputs are still read in between.
      const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A host that has stopped reading ends its side: stop writing then.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    for (auto [index, fd, sink] : {std::tuple{1, &out_fd, &out}, std::tuple{2, &err_fd, &err}}) {
      if (*fd < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n > 0) {
        sink->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }
  // The outputs can end before the input is all written. Closing it before the wait lets a host
  // that still reads reach end of file.
  if (in_fd >= 0) ::close(in_fd);

  HostRun run = collect_host_run(out, err);
  run.exit_code = wait_exit(child.pid);
  run.pid = child.pid;
  return run;
}

HostProcess::HostProcess(const std::string& binary, const Environment& env) {
  const Spawned child = spawn(binary, env, false);
  pid_ = child.pid;
  in_.reset(child.in);
  out_.reset(child.out);
}

HostProcess::~HostProcess() {
  if (pid_ > 0) finish();
}

bool HostProcess::send(const std::string& bytes) {
  return write_all(static_cast<int>(in_.get()), bytes);
}

bool HostProcess::receive(char* into, std::size_t n) {
  return read_exact(static_cast<int>(out_.get()), into, n);
}

int HostProcess::finish() {
  // A host that reads until end of file exits only after this, and the wait below has no timeout.
  in_.reset();
  const int code = wait_exit(static_cast<pid_t>(pid_));
  // Marks the process as reaped, so the destructor does not wait for it again.
  pid_ = -1;
  out_.reset();
  return code;
}

}  // namespace quarvel::pellisor::testing
