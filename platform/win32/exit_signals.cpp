/*
 * Turns console events such as Ctrl+C or closing the window into calls of on_request on a watcher
 * thread, which the handler wakes through an event and the destructor stops and joins.
 */
#include "platform/exit_signals.h"

#include <windows.h>

#include <atomic>
#include <thread>

namespace quarvel::platform {

namespace {

// The console handler runs on a thread the system makes; it only wakes the watcher.
HANDLE g_wake = nullptr;
std::atomic<bool> g_stopping{false};

BOOL WINAPI on_console_event(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(g_wake);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void ignore_broken_pipes() {}

struct ExitSignalWatcher::Impl {
  std::thread watcher;
};

ExitSignalWatcher::ExitSignalWatcher(std::function<void()> on_request) {
  g_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_wake == nullptr) return;
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
    CloseHandle(g_wake);
    g_wake = nullptr;
    return;
  }
  g_stopping = false;
  impl_ = std::make_unique<Impl>();
  impl_->watcher = std::thread([on_request = std::move(on_request)] {
    while (WaitForSingleObject(g_wake, INFINITE) == WAIT_OBJECT_0 && !g_stopping) on_request();
  });
}

ExitSignalWatcher::~ExitSignalWatcher() {
  if (!impl_) return;
  SetConsoleCtrlHandler(on_console_event, FALSE);
  // The flag has to be set before the event: the loop reads it after waking, and in the other
  // order it could miss the stop and wait again, leaving join() blocked.
  g_stopping = true;
  SetEvent(g_wake);
  impl_->watcher.join();
  CloseHandle(g_wake);
  g_wake = nullptr;
}

}  // namespace quarvel::platform
