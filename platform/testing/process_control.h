#pragma once

// What a test does to a program it started, as a user or the system would: ask it to end the
// way Ctrl-C at its console does, or end it at once; and whether it still runs. The program
// itself never does either to another process.

#include <cstdint>
#include <system_error>

namespace quarvel::platform::testing {

// Asks the process to end as Ctrl-C does. POSIX: SIGINT. Windows: a Ctrl-C event on the console
// the process has (a program started without a window has a hidden one of its own); this
// process attaches to that console for the moment it takes and takes no Ctrl-C from then on.
[[nodiscard]] std::error_code interrupt_process(std::uint32_t pid);

// Ends the process at once, without its say: SIGKILL, TerminateProcess.
[[nodiscard]] std::error_code kill_process(std::uint32_t pid);

// Whether the process has not ended yet, asked of the system directly. A test's own look: the
// program's check on Windows runs the system's task list, which Wine 8 leaves empty.
[[nodiscard]] bool is_running(std::uint32_t pid);

}  // namespace quarvel::platform::testing
