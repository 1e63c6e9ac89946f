/*
 * Interrupts or ends another process by signal, and asks the platform's own check whether it still
 * runs. A failed signal comes back as the system's error code.
 */
#include "platform/testing/process_control.h"

#include <signal.h>

#include <cerrno>

#include "platform/process.h"

namespace quarvel::platform::testing {

namespace {

std::error_code send_signal(std::uint32_t pid, int signal) {
  // To kill, 0 means the caller's whole process group, so a test passing 0 would signal itself.
  if (pid == 0) return std::make_error_code(std::errc::no_such_process);
  if (::kill(static_cast<pid_t>(pid), signal) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace

std::error_code interrupt_process(std::uint32_t pid) {
  return send_signal(pid, SIGINT);
}

std::error_code kill_process(std::uint32_t pid) {
  return send_signal(pid, SIGKILL);
}

// The program's own check asks the process table directly here, zombies included.
bool is_running(std::uint32_t pid) {
  auto running = platform::is_process_running(pid);
  return running && *running;
}

}  // namespace quarvel::platform::testing
