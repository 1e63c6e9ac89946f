#pragma once

// The single-instance plugin. At initialisation it looks for a running instance over a
// per-user local socket named from the identifier. When one answers, this process hands it its
// argument list and working folder and ends with exit code 0, before any later plugin
// initialises. Otherwise it becomes the running instance: later starts reach `callback` on the
// event loop, each once, however often a start had to ask before it was answered.
//
// The running instance holds an exclusive lock on "<socket>.lock" for its lifetime, so a socket
// is only ever bound by the one process holding that lock: a live instance is never replaced,
// and two starts at the same moment end with one running instance and one hand-over.
//
// The socket lies in $XDG_RUNTIME_DIR when that is a private folder of this user, else in a
// private 0700 folder /tmp/quarvel-<uid>. A socket or folder owned by another user is never
// followed, and a peer of another user is not listened to. The channel and the lock are the
// platform's (platform/instance_channel.h): on Windows a named pipe of this user's account and
// a named mutex.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace quarvel::shell::single_instance {

using Callback =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

struct Options {
  // This process's argument list, the program path first; defaults to the process's own.
  std::optional<std::vector<std::string>> args;
  // Defaults to $XDG_RUNTIME_DIR / the private /tmp folder described above.
  std::optional<std::filesystem::path> socket_dir;
  // How a handed-over second start ends; defaults to flushing the standard streams and _exit(0).
  std::function<void()> exit_process;
  // A running instance that is still starting, or that connects but does not acknowledge, is
  // asked again this many times before this start gives up with an error.
  int attempts = 30;
  std::chrono::milliseconds retry_interval{100};
  // How long one hand-over waits for the running instance's acknowledgement.
  std::chrono::milliseconds ack_timeout{2000};
  // As the running instance: how long a start may take to send its whole message before it is
  // cut off, so that a peer sending slowly cannot keep the others waiting.
  std::chrono::milliseconds message_deadline{5000};
  // Called just before the socket is bound; lets a test widen the window in which two starts
  // race for it.
  std::function<void()> before_bind;
};

[[nodiscard]] Result<Plugin> init(Callback callback, Options options = {});

// The socket path for an identifier under the default folder rules.
[[nodiscard]] Result<std::filesystem::path> socket_path(const std::string& identifier);

}  // namespace quarvel::shell::single_instance
