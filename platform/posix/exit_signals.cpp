/*
 * Turns SIGINT, SIGTERM and SIGHUP into calls of a callback on an ordinary thread, where it is not
 * bound by the limits of a signal handler. The handler and the watcher thread meet only in a
 * global pipe, so one watcher may exist at a time.
 */
#include "platform/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace quarvel::platform {

namespace {

// The handler writes one byte and nothing else, which is async-signal-safe; a zero byte tells
// the watcher to stop.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void ignore_broken_pipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

struct ExitSignalWatcher::Impl {
  struct sigaction old_int {};
  struct sigaction old_term {};
  struct sigaction old_hup {};
  std::thread watcher;
};

ExitSignalWatcher::ExitSignalWatcher(std::function<void()> on_request) {
  // Without a pipe no handler is installed, and the null impl_ makes the destructor return at
  // once.
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  impl_ = std::make_unique<Impl>();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->old_int);
  ::sigaction(SIGTERM, &sa, &impl_->old_term);
  ::sigaction(SIGHUP, &sa, &impl_->old_hup);
  impl_->watcher = std::thread([on_request = std::move(on_request)] {
    char b = 0;
    while (::read(g_signal_pipe[0], &b, 1) == 1) {
      if (b == 0) break;
      on_request();
    }
  });
}

ExitSignalWatcher::~ExitSignalWatcher() {
  if (!impl_) return;
  ::sigaction(SIGINT, &impl_->old_int, nullptr);
  ::sigaction(SIGTERM, &impl_->old_term, nullptr);
  ::sigaction(SIGHUP, &impl_->old_hup, nullptr);
  // The old handlers are back by now, so later signals do not write to the closed pipe. Requests
  // queued before this byte are still delivered.
  char b = 0;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
  impl_->watcher.join();
  ::close(g_signal_pipe[0]);
  ::close(g_signal_pipe[1]);
  g_signal_pipe[0] = g_signal_pipe[1] = -1;
}

}  // namespace quarvel::platform
