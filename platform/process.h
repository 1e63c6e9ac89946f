#pragma once

// Child processes and the process tools the agent gateway needs: starting a program with its
// own working folder and environment block and with piped output, waiting for it with and
// without blocking, reading the pipes, terminating a whole process tree, and asking whether a
// process id is alive and which executable it runs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/unique_handle.h"

namespace quarvel::platform {

// "" here, ".exe" on Windows: what a bundled program's file name ends with.
std::string_view executable_suffix();
// The separator of the entries of PATH (":" here, ";" on Windows).
char path_list_separator();
std::uint32_t current_process_id();
// The id of this process's parent (0 when the system does not tell).
std::uint32_t parent_process_id();

// How a process ended: an exit code, or (POSIX) the signal that ended it.
struct ExitStatus {
  std::optional<std::int64_t> code;
  std::optional<int> signal;

  bool success() const { return code && *code == 0; }
  // "exit code: 3"; a code with its top bit set (a Windows status) in hexadecimal,
  // "exit code: 0xc0000005"; "signal: 9" for a process a signal ended.
  std::string to_string() const;
};

// The read end of a child's output pipe. Closes it when destroyed.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(UniqueHandle handle) : handle_(std::move(handle)) {}

  bool valid() const { return handle_.valid(); }
  // Blocks until some bytes arrive; 0 means the writer closed its end.
  [[nodiscard]] std::expected<std::size_t, std::error_code> read(char* buffer, std::size_t size);

 private:
  UniqueHandle handle_;
};

// A child gets its standard streams and nothing else this process holds, however it was opened.
struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  // The child's whole environment.
  std::map<std::string, std::string> environment;
  // Standard output and standard error piped to the parent; standard input is inherited.
  bool pipe_output = true;
  // POSIX: the child leads a process group of its own, so a Ctrl-C at the terminal reaches
  // only us, and a tree termination can still find descendants whose parent already ended.
  bool own_process_group = true;
};

// A started child. Dropping the handle never terminates the process; one that has not been
// waited for is reaped in the background so it never lingers as a zombie.
class ChildProcess {
 public:
  [[nodiscard]] static std::expected<ChildProcess, std::error_code> spawn(const ProcessSpec& spec);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // The process id while the process has not been reaped.
  std::optional<std::uint32_t> id() const;
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // Without blocking: nothing while it runs, its status once it has ended.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Blocks until it ends.
  [[nodiscard]] std::expected<ExitStatus, std::error_code> wait();

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The outcome of a tree termination: how many processes were asked to end, and the status of
// the tool that did it (always a success code here, where no external tool runs).
struct TreeTermination {
  std::size_t processes = 0;
  ExitStatus status;
};

// Asks the process `pid` and all its descendants to end: with force they are killed at once,
// without it they are asked to shut down (SIGTERM here; the system's taskkill on Windows).
// Here the process group that `pid` leads is signalled too, which reaches descendants that the
// end of their parent has already re-parented. Does not wait for them to end.
[[nodiscard]] std::expected<TreeTermination, std::error_code> terminate_process_tree(
    std::uint32_t pid, bool force);

// Whether a process with this id exists and has not ended. A zombie has ended; a process whose
// first thread has ended while others still run has not.
[[nodiscard]] std::expected<bool, std::error_code> is_process_running(std::uint32_t pid);

// The executable file a running process was started from, when the system tells it.
std::optional<std::filesystem::path> process_executable(std::uint32_t pid);

// Keeps a socket or descriptor that a library made inheritable (Asio's and curl's sockets are)
// from every child started later, by whoever starts it: the children that others start, a web
// engine's helper processes among them, keep whatever they inherit.
void keep_from_children(std::uintptr_t native_handle);

// Whether the process `pid` runs as the user this process runs as (POSIX: its real user id is
// our effective one; Windows: its token's user is ours). A process whose owner cannot be read
// is not ours. Nothing when no such process exists.
[[nodiscard]] std::optional<bool> process_is_own_user(std::uint32_t pid);

// Whether the socket listening on 127.0.0.1 (or any address) at `port` belongs to this user.
// Nothing when no listener is found there or its owner cannot be told.
[[nodiscard]] std::optional<bool> port_listener_is_own_user(std::uint16_t port);

// Starts this program again as a new process with `args` (the program path first, as
// command_line() gives them) and this process's environment and standard streams; the caller
// then ends this process. The program is the executable this process runs, or the file now at
// its path when that has been replaced. Nothing else this process holds open is passed on.
std::error_code start_program_again(const std::vector<std::string>& args);

// Whether the CSV lines of the system's task list name `pid` as a quoted field.
bool task_list_names_pid(std::string_view csv_output, std::uint32_t pid);

}  // namespace quarvel::platform
