#include "shell/plugins/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "log/log.h"
#include "platform/command_line.h"

namespace quarvel::shell::single_instance {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr const char* kTarget = "shell::single_instance";

// A folder we may put the socket in: ours, a real folder (no link), writable by nobody else.
Result<void> check_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected("cannot read " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return std::unexpected(dir.string() + " belongs to another user");
  if ((st.st_mode & 0077) != 0) return std::unexpected(dir.string() + " is open to other users");
  return {};
}

Result<fs::path> default_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR");
      xdg && *xdg && fs::path(xdg).is_absolute()) {
    if (check_private_dir(xdg)) return fs::path(xdg);
  }
  fs::path dir = fs::path("/tmp") / ("quarvel-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir.string() + ": " + std::strerror(errno));
  if (auto ok = check_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::string socket_name(const std::string& identifier) {
  std::string out;
  for (char c : identifier)
    out +=
        (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
  return out + ".sock";
}

bool fill_addr(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return true;
}

bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    auto n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// no_primary: nothing listens (no socket, or a stale one); unanswered: a process accepted the
// connection but did not take the message.
enum class Handover { done, no_primary, unanswered, refused };

// Hands our arguments to a running instance. A socket that is not ours is never used.
Handover hand_over(const fs::path& path, const std::vector<std::string>& args,
                   const std::string& cwd, std::chrono::milliseconds ack_timeout) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Handover::no_primary;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return Handover::refused;
  sockaddr_un addr;
  if (!fill_addr(path, addr)) return Handover::refused;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Handover::no_primary;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return Handover::no_primary;  // a stale socket of an instance that has gone
  }
  if (!peer_is_us(fd)) {
    ::close(fd);
    return Handover::refused;
  }
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(ack_timeout).count();
  timeval tv{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  Json msg = {{"args", args}, {"cwd", cwd}};
  bool ok = write_all(fd, msg.dump() + "\n");
  ::shutdown(fd, SHUT_WR);
  char ack = 0;
  // The running instance acknowledges once it has the message.
  ok = ok && ::recv(fd, &ack, 1, 0) == 1;
  ::close(fd);
  return ok ? Handover::done : Handover::unanswered;
}

// Takes the running instance's lock without waiting; -1 when another process holds it.
int try_lock(const fs::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Listener {
  int fd = -1;
  int lock_fd = -1;
  fs::path path;
  std::thread thread;
  int wake[2] = {-1, -1};

  ~Listener() {
    if (wake[1] >= 0) {
      char b = 0;
      [[maybe_unused]] auto n = ::write(wake[1], &b, 1);
    }
    if (thread.joinable()) thread.join();
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
    for (int w : wake)
      if (w >= 0) ::close(w);
    // Released last: until then no other start may bind the path.
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

std::optional<Json> read_message(int fd) {
  std::string data;
  char buf[4096];
  timeval tv{5, 0};  // a client that stalls cannot hold the listener
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxMessage) return std::nullopt;
    if (data.find('\n') != std::string::npos) break;
  }
  auto j = Json::parse(data.substr(0, data.find('\n')), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("args") || !j["args"].is_array() ||
      !j.contains("cwd") || !j["cwd"].is_string())
    return std::nullopt;
  for (const auto& a : j["args"])
    if (!a.is_string()) return std::nullopt;
  return j;
}

}  // namespace

Result<fs::path> socket_path(const std::string& identifier) {
  auto dir = default_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / socket_name(identifier);
}

Result<Plugin> init(Callback callback, Options options) {
  auto listener = std::make_shared<std::shared_ptr<Listener>>();
  PluginSpec spec;
  spec.name = "single-instance";
  spec.setup = [callback = std::move(callback), options = std::move(options),
                listener](const AppHandle& app) -> Result<void> {
    const auto& id = app.config().identifier;
    fs::path dir;
    if (options.socket_dir) {
      dir = *options.socket_dir;
    } else {
      auto d = default_dir();
      if (!d) {
        log::warn(kTarget, "single-instance disabled: no private folder for the socket",
                  {log::str("error", d.error())});
        return {};
      }
      dir = *d;
    }
    fs::path path = dir / socket_name(id);
    std::error_code ec;
    auto args = options.args ? *options.args : platform::command_line();
    std::string cwd = fs::current_path(ec).string();

    auto l = std::make_shared<Listener>();
    l->path = path;
    fs::path lock_path = path;
    lock_path += ".lock";
    for (int attempt = 1;; ++attempt) {
      switch (hand_over(path, args, cwd, options.ack_timeout)) {
        case Handover::done:
          if (options.exit_process) {
            options.exit_process();
            return {};
          }
          std::fflush(stdout);
          std::fflush(stderr);
          ::_exit(0);
        case Handover::refused:
          log::warn(kTarget, "single-instance disabled: the socket is not this user's",
                    {log::str("path", path.string())});
          return {};
        case Handover::no_primary:
        case Handover::unanswered:
          break;
      }
      l->lock_fd = try_lock(lock_path);
      if (l->lock_fd >= 0) break;
      // Another process holds the lock: it is running, or starting and not yet listening.
      if (attempt >= options.attempts) {
        return std::unexpected("another instance is running (" + path.string() +
                               ") but did not take this start's arguments");
      }
      std::this_thread::sleep_for(options.retry_interval);
    }

    sockaddr_un addr;
    if (!fill_addr(path, addr)) return std::unexpected("socket path too long: " + path.string());
    if (options.before_bind) options.before_bind();
    ::unlink(path.c_str());  // we hold the lock, so this is a stale socket of an instance gone
    l->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l->fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    mode_t old = ::umask(0077);
    int rc = ::bind(l->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(l->fd, 16) != 0) {
      log::warn(kTarget, "single-instance disabled: cannot listen",
                {log::str("path", path.string()), log::str("error", std::strerror(errno))});
      ::close(l->fd);
      l->fd = -1;
      return {};
    }
    if (::pipe2(l->wake, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
    l->thread = std::thread([lfd = l->fd, wake = l->wake[0], app, callback] {
      for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(lfd, &set);
        FD_SET(wake, &set);
        if (::select(std::max(lfd, wake) + 1, &set, nullptr, nullptr, nullptr) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (FD_ISSET(wake, &set)) return;
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (!peer_is_us(c)) {
          ::close(c);
          continue;
        }
        auto msg = read_message(c);
        char ack = 1;
        if (msg) [[maybe_unused]]
          auto n = ::send(c, &ack, 1, MSG_NOSIGNAL);
        ::close(c);
        if (!msg) continue;
        std::vector<std::string> args = (*msg)["args"].get<std::vector<std::string>>();
        std::string cwd = (*msg)["cwd"].get<std::string>();
        app.post([app, callback, args = std::move(args), cwd = std::move(cwd)]() mutable {
          if (callback) callback(app, std::move(args), std::move(cwd));
        });
      }
    });
    *listener = l;
    return {};
  };
  spec.on_drop = [listener](const AppHandle&) { listener->reset(); };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::single_instance
