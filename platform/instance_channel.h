#pragma once

// One running instance of a program per user. The running instance holds a lock for its whole
// life and listens on a channel that only its own user can reach; a later start hands a
// one-line message over that channel and is answered with one byte once it was taken.
// POSIX: a Unix socket in a private folder, the lock an exclusive flock on "<socket>.lock", and
// the peer's user checked on both sides. Windows: a named pipe that only this user's account
// may open, whose other end is checked to run as this user too, and a named mutex as the lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/unique_handle.h"

namespace quarvel::platform {

// Whether `folder` may hold a channel: this user's, a real folder (no link), and neither
// readable nor writable by anybody else. Windows: channels need no folder; always fine.
[[nodiscard]] std::expected<void, std::string> check_private_folder(const std::string& folder);

// The folder for channels: $XDG_RUNTIME_DIR when it is a private folder of this user, else
// the private folder "<temp>/<fallback_name>-<uid>", created 0700 when missing. Windows: none
// is needed, and the answer is empty.
[[nodiscard]] std::expected<std::string, std::string> instance_channel_folder(
    std::string_view fallback_name);

// The channel named `name` (letters, digits, ".", "-" and "_") in `folder`: the socket's path
// on POSIX; on Windows the pipe's name, which carries this user's account and the folder, so
// channels of different users or folders never meet.
std::string instance_endpoint(const std::string& folder, std::string_view name);

enum class Handover {
  done,        // the running instance acknowledged the message
  no_primary,  // nothing listens there: no channel, or a stale one of an instance gone
  unanswered,  // something accepted the connection but did not acknowledge the message
  refused,     // the channel, or the process behind it, is not this user's
};

// Hands `message` (one line, ended here with "\n") to the instance at `endpoint` and waits at
// most `ack_timeout` for each step and for its acknowledgement.
Handover hand_over(const std::string& endpoint, std::string_view message,
                   std::chrono::milliseconds ack_timeout);

// The running instance's lock for `endpoint`, held until the object goes.
class InstanceLock {
 public:
  // None when another process holds it, or (POSIX) when the lock file is not this user's
  // regular file.
  static std::optional<InstanceLock> try_take(const std::string& endpoint);

  // What holds the lock: POSIX the lock file's descriptor, whose closing drops the flock;
  // Windows the mutex, owned by the thread that took it, released before its handle closes.
  struct Held : HandleKind {
    static std::error_code close(Native handle) noexcept;
  };

 private:
  explicit InstanceLock(Unique<Held> held) : held_(std::move(held)) {}
  Unique<Held> held_;
};

// Listens at `endpoint` until the object goes; then the channel is removed. The caller holds
// the endpoint's InstanceLock, so a channel left there is a stale one and is replaced. Each
// connection of a peer of this user gives one message: the bytes up to the first "\n" (at
// most `max_bytes`), handed to `on_message` on the listener's own thread, which answers
// whether to acknowledge it. Connections are served one at a time, so a peer whose whole
// message has not come `message_deadline` after it was accepted is cut off, however steadily
// it sends.
struct ListenError {
  // The system refused to listen there (the error's text alone), as opposed to an endpoint
  // that cannot be one or a missing system resource.
  bool cannot_listen = false;
  std::string text;
};
class InstanceListener {
 public:
  using OnMessage = std::function<bool(std::string message)>;
  [[nodiscard]] static std::expected<std::unique_ptr<InstanceListener>, ListenError> start(
      const std::string& endpoint, std::size_t max_bytes, OnMessage on_message,
      std::chrono::milliseconds message_deadline = std::chrono::seconds(5));
  virtual ~InstanceListener() = default;

 protected:
  InstanceListener() = default;
};

}  // namespace quarvel::platform
