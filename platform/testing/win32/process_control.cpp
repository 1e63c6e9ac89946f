#include "platform/testing/process_control.h"

#include <windows.h>

#include <mutex>

namespace quarvel::platform::testing {

namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// Takes the Ctrl-C this process sends itself. A handler, not the flag that ignores Ctrl-C: the
// children started later would inherit the flag and ignore the Ctrl-C meant for them.
BOOL WINAPI swallow_interrupt(DWORD kind) {
  return kind == CTRL_C_EVENT ? TRUE : FALSE;
}

}  // namespace

std::error_code interrupt_process(std::uint32_t pid) {
  // A process is attached to one console at most: one interrupt at a time.
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  bool had_console = false;
  if (!::AttachConsole(pid)) {
    if (::GetLastError() != ERROR_ACCESS_DENIED) return last_error();
    // Already attached to a console of our own: leave it for the moment.
    had_console = true;
    ::FreeConsole();
    if (!::AttachConsole(pid)) {
      const auto error = last_error();
      ::AttachConsole(ATTACH_PARENT_PROCESS);
      return error;
    }
  }
  // The event reaches every process on that console, this one too, and may arrive after this
  // one has left it: it is taken here for good.
  static const bool swallowing = ::SetConsoleCtrlHandler(swallow_interrupt, TRUE) != FALSE;
  if (!swallowing) {
    const auto error = last_error();
    ::FreeConsole();
    if (had_console) ::AttachConsole(ATTACH_PARENT_PROCESS);
    return error;
  }
  std::error_code error;
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) error = last_error();
  ::FreeConsole();
  if (had_console) ::AttachConsole(ATTACH_PARENT_PROCESS);
  return error;
}

std::error_code kill_process(std::uint32_t pid) {
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return last_error();
  std::error_code error;
  if (!::TerminateProcess(process, 1)) error = last_error();
  ::CloseHandle(process);
  return error;
}

bool is_running(std::uint32_t pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  // An ended process stays open while anyone holds a handle to it; its handle is signalled.
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

}  // namespace quarvel::platform::testing
