// The instance channel over a Unix socket, with an flock beside it as the running instance's
// lock. Only this user's sockets are used and only this user's peers are listened to.
#include "platform/instance_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/environment.h"
#include "platform/unique_handle.h"

namespace quarvel::platform {
namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// The cleared buffer supplies the closing NUL, which is why a path as long as sun_path is refused:
// with Linux's 108 bytes, 107 characters fit and 108 do not.
bool fill_addr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would by default end the process.
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Asks the kernel for the peer's user id, so the answer does not depend on anything the peer
// sends. If the question fails, the peer counts as a stranger.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

void set_timeouts(int fd, std::chrono::milliseconds timeout, bool sending) {
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // Seconds and the remainder are split: 1500 ms is 1500000 microseconds, giving 1 s and 500000
  // us. A zero timeout would mean waiting without limit.
  timeval tv{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (sending) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The bytes up to the first "\n" or the end; none past `max_bytes`, nor when the whole message
// has not come by `deadline` (a peer dribbling a byte now and then cannot hold the listener),
// nor when `wake` becomes readable (the listener is going).
std::optional<std::string> read_message(int fd, int wake, std::size_t max_bytes,
                                        std::chrono::steady_clock::time_point deadline) {
  std::string data;
  char buf[4096];
  for (;;) {
    // Rounding up keeps a last 0.4 ms as 1 ms; rounding down would give 0 and end the wait early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready =
        ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before the data, so a shutdown wins even when the peer has bytes
    // waiting.
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return std::nullopt;
    if (ready == 0) continue;  // the deadline is checked above
    // MSG_DONTWAIT keeps recv from blocking past the deadline should the reported data turn out
    // not to be there.
    const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // The newline counts towards the cap, since this check runs before the cut: with a cap of 5,
    // "hello" plus its newline is turned away.
    if (data.size() > max_bytes) return std::nullopt;
    if (data.find('\n') != std::string::npos) break;
  }
  if (auto end = data.find('\n'); end != std::string::npos) data.resize(end);
  return data;
}

// Owns the socket and one thread that serves it. Setup in listen() finishes before the thread
// starts, and the destructor joins the thread before it closes anything, so the members need no
// lock. on_message_ runs on that thread and must not destroy the listener, as a thread cannot join
// itself.
class PosixListener : public InstanceListener {
 public:
  PosixListener(std::string path, std::size_t max_bytes, std::chrono::milliseconds deadline,
                OnMessage on_message)
      : path_(std::move(path)),
        max_bytes_(max_bytes),
        deadline_(deadline),
        on_message_(std::move(on_message)) {}

  // Call once, with the instance lock held. The old socket file has to go first, because bind
  // fails on a name that exists. The flag in ListenError is true only when bind or listen fails.
  [[nodiscard]] std::expected<void, ListenError> listen() {
    sockaddr_un addr;
    if (!fill_addr(path_, addr))
      return std::unexpected(ListenError{false, "socket path too long: " + path_});
    ::unlink(path_.c_str());  // the lock is ours, so this is a stale socket of an instance gone
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) return std::unexpected(ListenError{false, "socket: " + errno_text(errno)});
    // The socket file takes its permissions from the umask during bind; 0077 leaves group and
    // others none. The old mask is put back at once because it belongs to the whole process.
    const mode_t old = ::umask(0077);
    const int rc = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(fd_.get(), 16) != 0) {
      const int err = errno;
      fd_.reset();
      return std::unexpected(ListenError{true, errno_text(err)});
    }
    // From here on the destructor removes the socket file, also when the pipe below cannot be
    // made.
    bound_ = true;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(ListenError{false, "pipe failed"});
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  ~PosixListener() override {
    // The byte ends both the select in serve() and a poll in read_message, so the join need not
    // wait out a slow peer. After a failed listen() there may be no pipe and no thread, hence the
    // two checks.
    if (wake_write_) {
      char b = 0;
      [[maybe_unused]] auto n = ::write(wake_write_.get(), &b, 1);
    }
    if (thread_.joinable()) thread_.join();
    fd_.reset();
    if (bound_) ::unlink(path_.c_str());
  }

 private:
  // Serves one connection at a time, so a slow peer holds up the next for at most deadline_, plus
  // whatever time on_message_ takes.
  void serve() {
    for (;;) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd_.get(), &set);
      FD_SET(wake_read_.get(), &set);
      if (::select(std::max(fd_.get(), wake_read_.get()) + 1, &set, nullptr, nullptr, nullptr) <
          0) {
        if (errno == EINTR) continue;
        return;
      }
      if (FD_ISSET(wake_read_.get(), &set)) return;
      const UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c || !peer_is_us(c.get())) continue;
      const auto deadline = std::chrono::steady_clock::now() + deadline_;
      auto message = read_message(c.get(), wake_read_.get(), max_bytes_, deadline);
      // The acknowledgement goes out only when the callback returns true. Otherwise the connection
      // just closes and hand_over reports unanswered.
      if (message && on_message_(std::move(*message))) {
        // One byte into an empty socket buffer: it never waits.
        const char ack = 1;
        [[maybe_unused]] auto n = ::send(c.get(), &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }

  std::string path_;
  std::size_t max_bytes_;
  std::chrono::milliseconds deadline_;
  OnMessage on_message_;
  UniqueFd fd_;
  bool bound_ = false;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::thread thread_;
};

}  // namespace

// lstat makes a link to a folder fail the check as well. The mode may have no bit for group or
// others: 0700 passes, while 0750 leaves 0050 under the mask and fails.
std::expected<void, std::string> check_private_folder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected("cannot read " + folder + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder + " is not a folder");
  if (st.st_uid != ::getuid()) return std::unexpected(folder + " belongs to another user");
  if ((st.st_mode & 0077) != 0) return std::unexpected(folder + " is open to other users");
  return {};
}

std::expected<std::string, std::string> instance_channel_folder(std::string_view fallback_name) {
  if (auto xdg = get_env("XDG_RUNTIME_DIR"); xdg && xdg->starts_with('/')) {
    // An unfit runtime folder is no error here; the search goes on to the folder under /tmp.
    if (check_private_folder(*xdg)) return *xdg;
  }
  const std::string dir = "/tmp/" + std::string(fallback_name) + "-" + std::to_string(::getuid());
  // A folder from an earlier run is welcome, so EEXIST passes. Other users can create names in
  // /tmp too, so the check below decides whether it is ours and private.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir + ": " + errno_text(errno));
  if (auto ok = check_private_folder(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::string instance_endpoint(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path.append(name);
}

// no_primary means nobody answers at the endpoint, refused that something there is not ours or the
// path does not fit, and unanswered that no acknowledgement came. An unanswered message may still
// have been handled. The message should hold no newline, as the listener cuts at the first one.
Handover hand_over(const std::string& endpoint, std::string_view message,
                   std::chrono::milliseconds ack_timeout) {
  struct stat st {};
  if (::lstat(endpoint.c_str(), &st) != 0) return Handover::no_primary;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return Handover::refused;
  sockaddr_un addr;
  if (!fill_addr(endpoint, addr)) return Handover::refused;
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Handover::no_primary;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Handover::no_primary;  // a stale socket of an instance that has gone
  if (!peer_is_us(fd.get())) return Handover::refused;
  // The timeout applies to each send and receive separately, not to the handover as a whole.
  set_timeouts(fd.get(), ack_timeout, true);
  bool ok = send_all(fd.get(), message) && send_all(fd.get(), "\n");
  ::shutdown(fd.get(), SHUT_WR);
  char ack = 0;
  // The running instance acknowledges once it has the message.
  ok = ok && ::recv(fd.get(), &ack, 1, 0) == 1;
  return ok ? Handover::done : Handover::unanswered;
}

// The lock belongs to the open descriptor and ends when it is closed, even by a crash, so a
// leftover lock file does no harm. LOCK_NB returns at once when another instance holds it. Failure
// to open the file gives the same empty result.
std::optional<InstanceLock> InstanceLock::try_take(const std::string& endpoint) {
  const std::string path = endpoint + ".lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return std::nullopt;
  return InstanceLock(Unique<Held>(fd.release()));
}

std::error_code InstanceLock::Held::close(Native handle) noexcept {
  return HandleKind::close(handle);
}

// Take the InstanceLock for the endpoint first: listen() unlinks whatever lies at that path and
// would cut off a running instance. On failure the listener is destroyed here, which undoes a
// partial setup.
std::expected<std::unique_ptr<InstanceListener>, ListenError> InstanceListener::start(
    const std::string& endpoint, std::size_t max_bytes, OnMessage on_message,
    std::chrono::milliseconds message_deadline) {
  auto listener =
      std::make_unique<PosixListener>(endpoint, max_bytes, message_deadline, std::move(on_message));
  if (auto ok = listener->listen(); !ok) return std::unexpected(ok.error());
  return listener;
}

}  // namespace quarvel::platform
