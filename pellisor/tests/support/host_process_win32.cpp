// The host driver on Windows: the host runs as a child process with three pipes and exactly
// the environment block the test gives, as a browser starts it.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <stdexcept>
#include <thread>

#include "pellisor/tests/support/host_process.h"

namespace quarvel::pellisor::testing {
namespace {

// Converts UTF-8 to UTF-16 in two calls: the first has no output buffer and gives the length, the
// second fills the string. Empty input returns early because MultiByteToWideChar rejects a length
// of zero.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Names compare without regard to case in a Windows environment block, which is kept sorted.
std::wstring environment_block(const Environment& env) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  bool has_system_root = false;
  for (const auto& [k, v] : env) {
    entries.emplace_back(widen(k), widen(v));
    has_system_root = has_system_root || _wcsicmp(entries.back().first.c_str(), L"SystemRoot") == 0;
  }
  // Winsock cannot load its providers without SystemRoot; a browser's children always have it.
  if (!has_system_root) {
    wchar_t root[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
    // The call gives 0 for an unset variable and the size it needs when the buffer is too small.
    // In both cases no entry is added.
    if (n > 0 && n < MAX_PATH) entries.emplace_back(L"SystemRoot", root);
  }
  std::ranges::sort(entries, [](const auto& a, const auto& b) {
    return _wcsicmp(a.first.c_str(), b.first.c_str()) < 0;
  });
  std::wstring block;
  for (const auto& [k, v] : entries) block += k + L"=" + v + L'\0';
  // Each entry ends in a null and one more closes the block, so A=1 alone becomes "A=1\0\0". A
  // block without entries still needs two nulls.
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

// The child's end is inheritable, the parent's end is not.
Pipe make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Pipe p;
  if (!CreatePipe(&p.read, &p.write, &sa, 0)) throw std::runtime_error("CreatePipe failed");
  // A child that inherited the write end of its own input would keep that pipe open and never see
  // it end.
  SetHandleInformation(child_reads ? p.write : p.read, HANDLE_FLAG_INHERIT, 0);
  return p;
}

struct Spawned {
  PROCESS_INFORMATION info;
  HANDLE in, out, err;  // the parent's ends; err is null when not captured
};

Spawned spawn(const std::string& binary, const Environment& env, bool capture_err) {
  Pipe in = make_pipe(true), out = make_pipe(false);
  Pipe err{};
  HANDLE err_child = nullptr;
  if (capture_err) {
    err = make_pipe(false);
    err_child = err.write;
  } else {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // STARTF_USESTDHANDLES expects a handle for each standard stream, so uncaptured errors go to
    // the null device, which cannot fill up and block the host as an unread pipe would.
    err_child = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.read;
  si.hStdOutput = out.write;
  si.hStdError = err_child;
  std::wstring app = widen(binary);
  // The quotes keep a path with spaces together as one argument. The string is a named variable
  // because CreateProcessW may write into the command line.
  std::wstring command = L"\"" + app + L"\"";
  std::wstring block = environment_block(env);
  PROCESS_INFORMATION info{};
  // Handle inheritance must be on for the child's pipe ends to reach it, and the wide-character
  // block needs CREATE_UNICODE_ENVIRONMENT.
  const BOOL ok = CreateProcessW(app.c_str(), command.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                                 nullptr, &si, &info);
  // The child's ends are closed here whether or not the start worked. If out.write stayed open in
  // this process, drain would wait for an end that never comes.
  CloseHandle(in.read);
  CloseHandle(out.write);
  CloseHandle(err_child);
  if (!ok) {
    CloseHandle(in.write);
    CloseHandle(out.read);
    if (err.read) CloseHandle(err.read);
    throw std::runtime_error("cannot start " + binary);
  }
  // The process handle stays open and passes to the caller, who waits on it and closes it.
  CloseHandle(info.hThread);
  return {info, in.write, out.read, err.read};
}

// Reads until the last write end is closed, which ReadFile reports as a failure, then closes the
// handle it was given.
std::string drain(HANDLE h) {
  std::string text;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
  CloseHandle(h);
  return text;
}

bool write_all(HANDLE h, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr))
      return false;
    done += n;
  }
  return true;
}

bool read_exact(HANDLE h, char* out, std::size_t n) {
  while (n > 0) {
    DWORD got = 0;
    // A pipe read may return fewer bytes than asked for, so the loop goes on until n have arrived.
    if (!ReadFile(h, out, static_cast<DWORD>(n), &got, nullptr) || got == 0) return false;
    out += got;
    n -= got;
  }
  return true;
}

int wait_exit(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

platform::UniqueHandle own(HANDLE h) {
  return platform::UniqueHandle(reinterpret_cast<std::intptr_t>(h));
}

HANDLE raw(const platform::UniqueHandle& h) {
  return reinterpret_cast<HANDLE>(h.get());
}

}  // namespace

HostRun run_host_binary(const std::string& binary, const Environment& env,
                        const std::string& input) {
  const Spawned child = spawn(binary, env, true);
  const platform::UniqueHandle process = own(child.info.hProcess);
  std::string out, err;
  // A host that has stopped reading breaks the pipe: the writer then just stops.
  std::thread writer([&] {
    write_all(child.in, input);
    CloseHandle(child.in);
  });
  // Input and both outputs are served at the same time. Draining the outputs in turn could leave
  // the host blocked on a full standard error while this side waits for standard output to end.
  std::thread err_reader([&] { err = drain(child.err); });
  out = drain(child.out);
  // err is complete only after this join, and both threads use locals of this function by
  // reference.
  err_reader.join();
  writer.join();

  HostRun run = collect_host_run(out, err);
  run.exit_code = wait_exit(raw(process));
  run.pid = child.info.dwProcessId;
  return run;
}

HostProcess::HostProcess(const std::string& binary, const Environment& env) {
  const Spawned child = spawn(binary, env, false);
  pid_ = child.info.dwProcessId;
  process_ = own(child.info.hProcess);
  in_ = own(child.in);
  out_ = own(child.out);
}

HostProcess::~HostProcess() {
  if (pid_ > 0) finish();
}

bool HostProcess::send(const std::string& bytes) {
  return write_all(raw(in_), bytes);
}

bool HostProcess::receive(char* into, std::size_t n) {
  return read_exact(raw(out_), into, n);
}

int HostProcess::finish() {
  in_.reset();
  // The input is closed before this wait so that the host can see its end, and the process handle
  // is kept until the exit code has been read through it.
  const int code = wait_exit(raw(process_));
  process_.reset();
  pid_ = -1;
  out_.reset();
  return code;
}

}  // namespace quarvel::pellisor::testing
