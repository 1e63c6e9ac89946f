#pragma once

// Requests to end the process that arrive from outside it: Ctrl-C, SIGTERM and SIGHUP on POSIX
// systems; Ctrl-C, Ctrl-Break and the console's close, log-off and shut-down on Windows. A
// signal handler may do almost nothing, so each request is handed to a watcher thread of this
// object, which calls `on_request` there.

#include <functional>
#include <memory>

namespace quarvel::platform {

// By default a POSIX process ends when it writes to a pipe or socket whose reader has gone.
// After this call such a write fails with EPIPE instead, for the writer to handle like any
// other write error. Process-wide, for a program's start; children still start with the
// default. Nothing to do on Windows, where such a write only fails.
void ignore_broken_pipes();

class ExitSignalWatcher {
 public:
  // Installs the handlers; the previous handling returns when the watcher is destroyed. When
  // the handlers cannot be installed the watcher does nothing.
  explicit ExitSignalWatcher(std::function<void()> on_request);
  ~ExitSignalWatcher();
  ExitSignalWatcher(const ExitSignalWatcher&) = delete;
  ExitSignalWatcher& operator=(const ExitSignalWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarvel::platform
