/*
 * Starts, watches and ends processes on Windows. ChildProcess::spawn() and run_tool() both build a
 * quoted command line and go through create_process(), which limits what the child inherits. A
 * spawned child is then followed through its process handle, and its piped output is read through
 * the PipeReader objects taken from it. Ending a process tree and checking for a running pid are
 * left to the system's own command-line tools, while the other queries call the Windows API
 * directly.
 */
#include "platform/process.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/win32/command_quote.h"
#include "platform/win32/handles.h"
#include "platform/win32/wide.h"

namespace quarvel::platform {

namespace fs = std::filesystem;

namespace {

// Given to spawned children and system tools alike, so that a console program does not flash up a
// window of its own.
constexpr DWORD kCreateNoWindow = 0x08000000;

using win32::own;
using win32::quote_argument;
using win32::raw;

// A pipe whose ends are owned; the end the parent keeps is not inherited.
[[nodiscard]] std::expected<std::pair<UniqueHandle, UniqueHandle>, std::error_code> make_pipe(
    SECURITY_ATTRIBUTES& sa) {
  // Both callers pass an inheritable `sa`, so both ends start out inheritable. The write end has
  // to stay so, because create_process() leaves out any handle that is not.
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) return std::unexpected(win32::last_error());
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  return std::pair{own(read_end), own(write_end)};
}

// The block CreateProcessW expects: NAME=value entries sorted without regard to case, each
// ended by a NUL, and one more NUL at the end.
std::wstring environment_block(const std::map<std::string, std::string>& env) {
  // For example, {A: 1, b: 2} becomes A=1 NUL b=2 NUL NUL.
  std::vector<std::wstring> entries;
  for (const auto& [k, v] : env) entries.push_back(win32::widen(k) + L"=" + win32::widen(v));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  // With no entries there is no entry's NUL to precede the final one, so it is added here and an
  // empty block is two NULs.
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Starts a program that inherits exactly the standard handles `startup` names, through an
// explicit handle list: an inheritable handle this process holds for anything else (a pipe of
// another child being started at the same moment, a socket a library made) stays here.
BOOL create_process(const std::wstring& program, std::wstring& command, DWORD flags,
                    void* environment, const wchar_t* cwd, const STARTUPINFOW& startup,
                    PROCESS_INFORMATION& pi) {
  std::vector<HANDLE> handles;
  if (startup.dwFlags & STARTF_USESTDHANDLES) {
    for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
      DWORD info = 0;
      if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
      // A handle that is not inheritable cannot be listed; the child would not get it anyway.
      if (!::GetHandleInformation(h, &info) || !(info & HANDLE_FLAG_INHERIT)) continue;
      // run_tool() names one write end as both output and error. The list must hold it once, since
      // a repeated handle makes the start fail.
      if (std::find(handles.begin(), handles.end(), h) == handles.end()) handles.push_back(h);
    }
  }
  STARTUPINFOEXW extended{};
  extended.StartupInfo = startup;
  extended.StartupInfo.cb = sizeof(extended);
  // With nothing to pass on, inheritance is switched off altogether and no list is needed.
  if (handles.empty())
    return ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, flags,
                            environment, cwd, &extended.StartupInfo, &pi);
  // The first call is expected to fail; it only reports how many bytes a list of one attribute
  // takes.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return FALSE;
  // The list keeps a pointer to the handles, not a copy, so `handles` must stay alive and
  // unchanged until the process is created.
  BOOL ok = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                        handles.size() * sizeof(HANDLE), nullptr, nullptr);
  if (ok) {
    extended.lpAttributeList = list;
    // Inheritance has to be TRUE for the list to apply; the list then narrows it to the handles
    // named.
    ok = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                          flags | EXTENDED_STARTUPINFO_PRESENT, environment, cwd,
                          &extended.StartupInfo, &pi);
  }
  // Callers read the last error after this returns, so it is carried past the cleanup, which may
  // overwrite it.
  const DWORD error = ::GetLastError();
  ::DeleteProcThreadAttributeList(list);
  ::SetLastError(error);
  return ok;
}

fs::path system_tool(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  // A result of MAX_PATH or more is the length needed, with `dir` not filled in, so it is treated
  // like a failure and the usual folder is used.
  if (n == 0 || n >= MAX_PATH) return fs::path(L"C:\\Windows\\System32") / name;
  return fs::path(std::wstring(dir, n)) / name;
}

// Runs a system tool without a window; its output is collected when `output` is given.
[[nodiscard]] std::expected<DWORD, std::error_code> run_tool(const fs::path& program,
                                                             const std::vector<std::wstring>& args,
                                                             std::string* output) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  UniqueHandle read_end, write_end;
  if (output != nullptr) {
    auto pipe = make_pipe(sa);
    if (!pipe) return std::unexpected(pipe.error());
    std::tie(read_end, write_end) = std::move(*pipe);
  } else {
    // Unwanted output goes to the null device, so the tool still has valid handles to write to.
    write_end =
        own(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  }
  std::wstring command = quote_argument(program.wstring());
  for (const auto& a : args) command += L" " + quote_argument(a);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = raw(write_end);
  si.hStdError = si.hStdOutput;
  PROCESS_INFORMATION pi{};
  const BOOL ok =
      create_process(program.wstring(), command, kCreateNoWindow, nullptr, nullptr, si, pi);
  // Taken before the write end is closed, as closing a handle may change the last error.
  const auto started_error = win32::last_error();
  // The read loop below ends only when every write end is closed. If this copy stayed open,
  // ReadFile would wait forever after the tool had exited.
  write_end.reset();
  if (!ok) return std::unexpected(started_error);
  const UniqueHandle thread = own(pi.hThread), process = own(pi.hProcess);
  if (output != nullptr) {
    char buffer[4096];
    DWORD got = 0;
    // The output is drained before the wait: a tool that fills the pipe blocks until someone
    // reads, and would never exit if it were waited for first. Standard error arrives in the same
    // text.
    while (::ReadFile(raw(read_end), buffer, sizeof buffer, &got, nullptr) && got > 0)
      output->append(buffer, got);
  }
  ::WaitForSingleObject(raw(process), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(raw(process), &code);
  return code;
}

}  // namespace

std::string_view executable_suffix() {
  return ".exe";
}

char path_list_separator() {
  return ';';
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

// Finds this process in a snapshot of all processes and returns the parent recorded there, or 0
// when there is no snapshot or no entry. The parent may have ended already, and its id may since
// belong to another process.
std::uint32_t parent_process_id() {
  const UniqueHandle snapshot = own(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  const DWORD self = ::GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is filled in beforehand.
  entry.dwSize = sizeof(entry);
  std::uint32_t parent = 0;
  for (BOOL more = ::Process32FirstW(raw(snapshot), &entry); more;
       more = ::Process32NextW(raw(snapshot), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  return parent;
}

// ------------------------------------------------------------------------------ PipeReader

std::expected<std::size_t, std::error_code> PipeReader::read(char* buffer, std::size_t size) {
  if (!valid())
    return std::unexpected(std::error_code(ERROR_INVALID_HANDLE, std::system_category()));
  DWORD got = 0;
  // ReadFile takes a 32-bit count, and a plain cast would turn a size of 4 GiB into 0. A larger
  // request is cut to 1 GiB, so a caller must be ready for a short read.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (::ReadFile(raw(handle_), buffer, want, &got, nullptr)) return got;
  // Windows reports the end of a pipe as a failure; it is turned into a successful read of 0
  // bytes.
  const DWORD e = ::GetLastError();
  if (e == ERROR_BROKEN_PIPE) return 0;  // the writer closed its end
  return std::unexpected(std::error_code(static_cast<int>(e), std::system_category()));
}

// ---------------------------------------------------------------------------- ChildProcess

struct ChildProcess::Impl {
  // While this handle is open the exit code stays readable and Windows does not give the pid to
  // another process.
  UniqueHandle process;
  DWORD pid = 0;
  // Filled by whichever of try_wait() and wait() first sees the exit; later calls to either return
  // it without asking the system.
  std::optional<ExitStatus> status;
  // The read ends, set only when the output is piped and until they are taken.
  UniqueHandle out;
  UniqueHandle err;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from object has no Impl, which is why the methods below test `impl_` before using it.
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) impl_ = std::move(other.impl_);
  return *this;
}
// Closing the handle neither ends the process nor leaves anything behind on Windows.
ChildProcess::~ChildProcess() = default;

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const ProcessSpec& spec) {
  auto impl = std::make_unique<Impl>();
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  // The read ends go to the child's handle, the write ends to the child.
  UniqueHandle out_write, err_write;
  if (spec.pipe_output) {
    // Each pass fills one read end and one write end through pointers. If the second pipe fails,
    // the first is closed by its owners on return.
    for (auto [read_end, write_end] :
         {std::pair{&impl->out, &out_write}, std::pair{&impl->err, &err_write}}) {
      auto pipe = make_pipe(sa);
      if (!pipe) return std::unexpected(pipe.error());
      std::tie(*read_end, *write_end) = std::move(*pipe);
    }
  }
  std::wstring command = quote_argument(spec.program.wstring());
  for (const auto& a : spec.args) command += L" " + quote_argument(win32::widen(a));
  // The child gets this block in place of the parent's environment, so a variable missing from the
  // spec is missing in the child too.
  std::wstring env = environment_block(spec.environment);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  // Its standard streams are named even when they are ours, so they are all it inherits.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = spec.pipe_output ? raw(out_write) : ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = spec.pipe_output ? raw(err_write) : ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // Kept in a variable because CreateProcessW is given a pointer into it. An empty directory means
  // the child starts in the parent's.
  const std::wstring cwd = spec.working_dir.wstring();
  const BOOL ok =
      create_process(spec.program.wstring(), command, kCreateNoWindow | CREATE_UNICODE_ENVIRONMENT,
                     env.data(), cwd.empty() ? nullptr : cwd.c_str(), si, pi);
  const auto e = win32::last_error();
  // The parent's write ends are closed whether or not the start worked. Left open, they would keep
  // the readers from ever seeing the end of the output.
  out_write.reset();
  err_write.reset();
  if (!ok) return std::unexpected(e);
  ::CloseHandle(pi.hThread);
  impl->process = own(pi.hProcess);
  impl->pid = pi.dwProcessId;
  return ChildProcess(std::move(impl));
}

// The id is still given after the child has exited, since the process handle stays open.
std::optional<std::uint32_t> ChildProcess::id() const {
  if (!impl_ || !impl_->process) return std::nullopt;
  return impl_->pid;
}

// The read end moves to the PipeReader, which can therefore outlive this object. There is none to
// take when the output was not piped.
std::optional<PipeReader> ChildProcess::take_stdout() {
  if (!impl_ || !impl_->out) return std::nullopt;
  return PipeReader(std::move(impl_->out));
}

std::optional<PipeReader> ChildProcess::take_stderr() {
  if (!impl_ || !impl_->err) return std::nullopt;
  return PipeReader(std::move(impl_->err));
}

// Never blocks. An empty optional inside a successful result means the child is still running; an
// error means its state could not be read.
std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
  if (!impl_ || !impl_->process)
    return std::unexpected(std::error_code(ERROR_INVALID_HANDLE, std::system_category()));
  if (impl_->status) return impl_->status;
  const DWORD r = ::WaitForSingleObject(raw(impl_->process), 0);
  if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>{};
  if (r != WAIT_OBJECT_0) return std::unexpected(win32::last_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(raw(impl_->process), &code))
    return std::unexpected(win32::last_error());
  // The code is widened as an unsigned number, so 0xC0000005 is stored as 3221225477 and not as a
  // negative value.
  impl_->status = ExitStatus{static_cast<std::int64_t>(code), std::nullopt};
  return impl_->status;
}

// Blocks without a time limit. Piped output has to be read meanwhile, or a child that fills a pipe
// never gets to exit.
std::expected<ExitStatus, std::error_code> ChildProcess::wait() {
  if (!impl_ || !impl_->process)
    return std::unexpected(std::error_code(ERROR_INVALID_HANDLE, std::system_category()));
  if (impl_->status) return *impl_->status;
  if (::WaitForSingleObject(raw(impl_->process), INFINITE) != WAIT_OBJECT_0)
    return std::unexpected(win32::last_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(raw(impl_->process), &code))
    return std::unexpected(win32::last_error());
  impl_->status = ExitStatus{static_cast<std::int64_t>(code), std::nullopt};
  return *impl_->status;
}

// --------------------------------------------------------------------------- process tools

std::expected<TreeTermination, std::error_code> terminate_process_tree(std::uint32_t pid,
                                                                       bool force) {
  // With `force` and pid 4321 the arguments are /T /F /PID 4321. /T takes in the child processes;
  // without /F the processes are only asked to close.
  std::vector<std::wstring> args{L"/T"};
  if (force) args.push_back(L"/F");
  args.push_back(L"/PID");
  args.push_back(std::to_wstring(pid));
  auto code = run_tool(system_tool(L"taskkill.exe"), args, nullptr);
  // An error here means the tool could not be run. A refusal by the tool itself shows up as a
  // nonzero status code in the result.
  if (!code) return std::unexpected(code.error());
  TreeTermination out;
  out.status.code = static_cast<std::int64_t>(*code);
  // This tells success from failure and is no count: it is 1 however many processes the tree held.
  out.processes = *code == 0 ? 1 : 0;
  return out;
}

std::expected<bool, std::error_code> is_process_running(std::uint32_t pid) {
  std::string output;
  // The filter leaves at most the row for this pid, as CSV without a header. The answer is read
  // from that text, not from the exit code.
  auto code =
      run_tool(system_tool(L"tasklist.exe"),
               {L"/FI", L"PID eq " + std::to_wstring(pid), L"/FO", L"CSV", L"/NH"}, &output);
  if (!code) return std::unexpected(code.error());
  return task_list_names_pid(output, pid);
}

std::optional<fs::path> process_executable(std::uint32_t pid) {
  // The limited right is enough to ask for the image path and is granted for more processes than
  // full query access.
  const UniqueHandle h = own(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return std::nullopt;
  std::wstring buffer(32768, L'\0');
  // On the way in this is the room in the buffer, on return the length without the NUL, which the
  // resize below trims to.
  DWORD size = static_cast<DWORD>(buffer.size());
  const BOOL ok = ::QueryFullProcessImageNameW(raw(h), 0, buffer.data(), &size);
  if (!ok) return std::nullopt;
  buffer.resize(size);
  return fs::path(buffer);
}

std::error_code start_program_again(const std::vector<std::string>& args) {
  std::wstring buffer(32768, L'\0');
  const DWORD size =
      ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A path that does not fit is cut and reported as the full buffer size, so that case counts as a
  // failure as well.
  if (size == 0 || size >= buffer.size()) return win32::last_error();
  buffer.resize(size);
  std::wstring command = quote_argument(buffer);
  // args[0] is skipped because the full path of the running program takes its place. This only
  // starts the new run; the current one goes on until its caller ends it.
  for (std::size_t i = 1; i < args.size(); ++i)
    command += L" " + quote_argument(win32::widen(args[i]));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // No handle is inherited: the new run opens its own.
  if (!::CreateProcessW(buffer.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi))
    return win32::last_error();
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace quarvel::platform
