// The instance channel over a named pipe. The pipe's access list admits this user's account
// only, remote clients are rejected, and each side checks that the process at the other end
// runs as this user; a named mutex is the running instance's lock.
#include "platform/instance_channel.h"

#include <windows.h>
//
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/handles.h"
#include "platform/win32/wide.h"

namespace quarvel::platform {
namespace {

using win32::own;
using win32::raw;
using win32::widen;

// This process's account, as the SID bytes of its token.
std::vector<unsigned char> token_user_of(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  const UniqueHandle owned = own(token);
  DWORD size = 0;
  // This first call is expected to fail: with no buffer it only reports in `size` how many bytes
  // the token's user record takes.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  // The record points at a SID stored further on in the same buffer, so the SID's bytes are copied
  // out before the buffer goes.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const DWORD length = GetLengthSid(user->User.Sid);
  const auto* bytes = static_cast<const unsigned char*>(user->User.Sid);
  return {bytes, bytes + length};
}

// Looked up once and kept for the life of the process. An empty result means the lookup failed,
// and process_is_ours then matches nobody.
const std::vector<unsigned char>& own_user() {
  static const std::vector<unsigned char> user = token_user_of(GetCurrentProcess());
  return user;
}

std::wstring own_user_text() {
  if (own_user().empty()) return L"unknown";
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(const_cast<unsigned char*>(own_user().data()), &text))
    return L"unknown";
  std::wstring out(text);
  LocalFree(text);
  return out;
}

bool process_is_ours(ULONG pid) {
  UniqueHandle process = own(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  const auto user = token_user_of(raw(process));
  // Two failed lookups would both be empty and compare equal, so an empty account is refused
  // before the comparison.
  return !user.empty() && user == own_user();
}

// Waits for an overlapped step on `h` at most `timeout`; cancels it when it does not finish.
bool finish(HANDLE h, OVERLAPPED& step, BOOL started, DWORD timeout, DWORD* moved) {
  // An overlapped call normally returns FALSE with ERROR_IO_PENDING. The error has to be read
  // before another call replaces it.
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  if (WaitForSingleObject(step.hEvent, timeout) != WAIT_OBJECT_0) {
    CancelIoEx(h, &step);
    DWORD ignored = 0;
    // Cancelling is only a request. The blocking wait keeps `step` and the caller's buffer, both
    // possibly on the stack, alive until the system has stopped using them.
    GetOverlappedResult(h, &step, &ignored, TRUE);
    return false;
  }
  return GetOverlappedResult(h, &step, moved, FALSE) != 0;
}

// The timeout applies to each write, not to the whole of `data`. Empty data succeeds at once.
bool write_all(HANDLE h, std::string_view data, DWORD timeout) {
  UniqueHandle event = own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  while (!data.empty()) {
    OVERLAPPED step{};
    step.hEvent = raw(event);
    ResetEvent(raw(event));
    DWORD written = 0;
    const BOOL started = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), nullptr, &step);
    // A write that moves no bytes counts as failure, since `data` would not shrink and the loop
    // would not end.
    if (!finish(h, step, started, timeout, &written) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

// One read of at most `size` bytes; 0 at the end, none on failure or time-out.
std::optional<DWORD> read_some(HANDLE h, char* buffer, DWORD size, DWORD timeout) {
  UniqueHandle event = own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED step{};
  step.hEvent = raw(event);
  DWORD got = 0;
  const BOOL started = ReadFile(h, buffer, size, nullptr, &step);
  if (finish(h, step, started, timeout, &got)) return got;
  // This is still the error left by finish, so no other call may come between the two.
  const DWORD err = GetLastError();
  if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return 0;
  return std::nullopt;
}

// Negative spans become 0. Cast directly, -1 would turn into 4294967295, which is INFINITE.
DWORD millis(std::chrono::milliseconds d) {
  return static_cast<DWORD>(std::max<std::int64_t>(0, d.count()));
}

// Serves one client at a time on its own thread. listen sets up the fields before that thread
// starts, and the destructor joins it before freeing what it uses.
class PipeListener : public InstanceListener {
 public:
  PipeListener(std::wstring name, std::size_t max_bytes, std::chrono::milliseconds deadline,
               OnMessage on_message)
      : name_(std::move(name)),
        max_bytes_(max_bytes),
        deadline_(deadline),
        on_message_(std::move(on_message)) {}

  [[nodiscard]] std::expected<void, ListenError> listen() {
    // Only this account may open the pipe.
    const std::wstring sddl = L"D:P(A;;GA;;;" + own_user_text() + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr))
      return std::unexpected(
          ListenError{false, "the pipe's access list: " +
                                 std::system_category().message(static_cast<int>(GetLastError()))});
    // Manual reset, so a stop signalled while a client is being served is still set when the
    // thread next waits.
    stop_ = own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_) return std::unexpected(ListenError{false, "event: cannot create"});
    // As the first instance, creation fails if a pipe of this name already exists, so two
    // listeners cannot share one endpoint. It happens here rather than on the thread so that the
    // caller gets the error.
    pending_ = create_instance(true);
    if (!pending_)
      return std::unexpected(
          ListenError{true, std::system_category().message(static_cast<int>(GetLastError()))});
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  // The order matters: serve uses descriptor_ for each new instance, so it is freed only after the
  // join. stop_ is looked at only while waiting for a connection, so the join also waits for a
  // client already being served.
  ~PipeListener() override {
    if (stop_) SetEvent(raw(stop_));
    if (thread_.joinable()) thread_.join();
    pending_.reset();
    if (descriptor_) LocalFree(descriptor_);
  }

 private:
  UniqueHandle create_instance(bool first) {
    SECURITY_ATTRIBUTES sa{sizeof sa, descriptor_, FALSE};
    const DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return own(CreateNamedPipeW(
        name_.c_str(), open_mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &sa));
  }

  void serve() {
    UniqueHandle connected_event = own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    while (pending_) {
      OVERLAPPED connect{};
      connect.hEvent = raw(connected_event);
      ResetEvent(raw(connected_event));
      bool ready = ConnectNamedPipe(raw(pending_), &connect) != 0;
      if (!ready) {
        const DWORD err = GetLastError();
        // The client connected between the creation of the instance and this call. No operation is
        // pending then, so waiting on the event would hang.
        if (err == ERROR_PIPE_CONNECTED) {
          ready = true;
        } else if (err == ERROR_IO_PENDING) {
          HANDLE waits[2] = {raw(connected_event), raw(stop_)};
          const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
          if (woke != WAIT_OBJECT_0) {
            // `connect` lives in this iteration's scope, so the cancelled operation must have
            // ended before returning.
            CancelIoEx(raw(pending_), &connect);
            DWORD ignored = 0;
            GetOverlappedResult(raw(pending_), &connect, &ignored, TRUE);
            return;
          }
          DWORD ignored = 0;
          ready = GetOverlappedResult(raw(pending_), &connect, &ignored, FALSE) != 0;
        }
      }
      // If the next instance cannot be created, pending_ stays empty and the loop ends after this
      // client.
      UniqueHandle client = std::move(pending_);
      // The next instance listens before this client is served, so the pipe never vanishes.
      pending_ = create_instance(false);
      if (ready) serve_client(raw(client));
    }
  }

  void serve_client(HANDLE client) {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(client, &pid) || !process_is_ours(pid)) return;
    // The whole message has one deadline: a peer dribbling a byte now and then is cut off.
    const auto deadline = std::chrono::steady_clock::now() + deadline_;
    auto left = [&] {
      // Rounding up keeps a live deadline from reading as expired: 0.4 ms left gives 1, while 3 ms
      // past gives -3, which millis turns into 0.
      return millis(std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now()));
    };
    std::string data;
    char buffer[4096];
    for (;;) {
      const DWORD timeout = left();
      if (timeout == 0) return;
      auto got = read_some(client, buffer, sizeof buffer, timeout);
      if (!got) return;
      // A client that closes its end without a newline still ends its message; what has arrived is
      // used.
      if (*got == 0) break;
      data.append(buffer, *got);
      // Checked after each read, so `data` exceeds the limit by at most one buffer before the
      // client is dropped.
      if (data.size() > max_bytes_) return;
      if (data.find('\n') != std::string::npos) break;
    }
    // Only the first line counts: "open\nrest" becomes "open".
    if (auto end = data.find('\n'); end != std::string::npos) data.resize(end);
    // The acknowledgement is sent only when the callback accepts the message; otherwise hand_over
    // sees the pipe end and reports unanswered. The callback may use up the deadline, so the write
    // gets at least 100 ms.
    if (on_message_(std::move(data))) {
      (void)write_all(client, std::string_view("\x01", 1), std::max<DWORD>(left(), 100));
      // Disconnecting discards bytes the client has not read yet, so the flush first waits until
      // it has taken the acknowledgement.
      FlushFileBuffers(client);
    }
    DisconnectNamedPipe(client);
  }

  std::wstring name_;
  std::size_t max_bytes_;
  std::chrono::milliseconds deadline_;
  OnMessage on_message_;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  UniqueHandle stop_;
  // The instance awaiting its next client. After listen starts the thread, only that thread
  // touches it until the join.
  UniqueHandle pending_;
  std::thread thread_;
};

}  // namespace

std::expected<void, std::string> check_private_folder(const std::string&) {
  return {};
}

std::expected<std::string, std::string> instance_channel_folder(std::string_view) {
  return std::string();
}

std::string instance_endpoint(const std::string& folder, std::string_view name) {
  std::string pipe = "\\\\.\\pipe\\" + win32::narrow(own_user_text()) + "-" + std::string(name);
  if (!folder.empty()) pipe += "-" + std::to_string(std::hash<std::string>{}(folder));
  return pipe;
}

Handover hand_over(const std::string& endpoint, std::string_view message,
                   std::chrono::milliseconds ack_timeout) {
  const std::wstring name = widen(endpoint);
  UniqueHandle pipe;
  // The second attempt is for a busy pipe: the first open fails, the wait reports a free instance,
  // and the open is tried again. Losing that instance to another client too ends as no_primary.
  for (int attempt = 0; attempt < 2 && !pipe; ++attempt) {
    pipe = own(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe) break;
    const DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED) return Handover::refused;
    if (err != ERROR_PIPE_BUSY || !WaitNamedPipeW(name.c_str(), millis(ack_timeout)))
      return Handover::no_primary;
  }
  if (!pipe) return Handover::no_primary;
  ULONG pid = 0;
  // Checked before anything is written, so the message never reaches a process of another account.
  if (!GetNamedPipeServerProcessId(raw(pipe), &pid) || !process_is_ours(pid))
    return Handover::refused;
  const DWORD timeout = millis(ack_timeout);
  // The newline tells serve_client that the message is complete, so a newline inside `message`
  // would cut it short there.
  if (!write_all(raw(pipe), message, timeout) || !write_all(raw(pipe), "\n", timeout))
    return Handover::unanswered;
  char ack = 0;
  auto got = read_some(raw(pipe), &ack, 1, timeout);
  return got && *got == 1 ? Handover::done : Handover::unanswered;
}

std::optional<InstanceLock> InstanceLock::try_take(const std::string& endpoint) {
  // Mutex names may not hold backslashes; the endpoint already carries the user.
  std::wstring name =
      L"Local\\" + widen(endpoint.substr(endpoint.find_last_of('\\') + 1)) + L".lock";
  // Created without asking for ownership, because the mutex may already exist; the zero-length
  // wait below decides who holds it.
  UniqueHandle mutex = own(CreateMutexW(nullptr, FALSE, name.c_str()));
  if (!mutex) return std::nullopt;
  const DWORD taken = WaitForSingleObject(raw(mutex), 0);
  // WAIT_ABANDONED means the previous holder's thread ended without releasing the mutex. Ownership
  // has passed to this thread all the same, so a crashed instance does not block the next one.
  if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) return std::nullopt;
  // The handle moves to an owner whose close also releases the mutex. The earlier returns only
  // close the handle, as the mutex was not taken there.
  return InstanceLock(Unique<Held>(mutex.release()));
}

std::error_code InstanceLock::Held::close(Native handle) noexcept {
  // A mutex is released by the thread that holds it; closing the last handle ends it anyway.
  ReleaseMutex(reinterpret_cast<HANDLE>(handle));
  return HandleKind::close(handle);
}

std::expected<std::unique_ptr<InstanceListener>, ListenError> InstanceListener::start(
    const std::string& endpoint, std::size_t max_bytes, OnMessage on_message,
    std::chrono::milliseconds message_deadline) {
  auto listener = std::make_unique<PipeListener>(widen(endpoint), max_bytes, message_deadline,
                                                 std::move(on_message));
  // On failure the listener is destroyed half set up, which is why its destructor tests each part
  // before using it.
  if (auto ok = listener->listen(); !ok) return std::unexpected(ok.error());
  return listener;
}

}  // namespace quarvel::platform
