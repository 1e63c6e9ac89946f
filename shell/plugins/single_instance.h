#pragma once

// The single-instance plugin. At initialisation it looks for a running instance over a
// per-user local socket named from the identifier. When one answers, this process hands it its
// argument list and working folder and ends with exit code 0, before any later plugin
// initialises. Otherwise it becomes the running instance: later starts reach `callback` on the
// event loop.
//
// The socket lies in $XDG_RUNTIME_DIR when that is a private folder of this user, else in a
// private 0700 folder /tmp/quarvel-<uid>. A socket or folder owned by another user is never
// followed, and a peer of another user is not listened to.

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
  // This process's argument list, the program path first; defaults to /proc/self/cmdline.
  std::optional<std::vector<std::string>> args;
  // Defaults to $XDG_RUNTIME_DIR / the private /tmp folder described above.
  std::optional<std::filesystem::path> socket_dir;
  // How a handed-over second start ends; defaults to flushing the standard streams and _exit(0).
  std::function<void()> exit_process;
};

Result<Plugin> init(Callback callback, Options options = {});

// The socket path for an identifier under the default folder rules.
Result<std::filesystem::path> socket_path(const std::string& identifier);

}  // namespace quarvel::shell::single_instance
