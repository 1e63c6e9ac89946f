#pragma once

// The sign-in callback server: an HTTP/1.1 server on 127.0.0.1 (Boost.Beast over Asio) with a
// system-chosen port, its state behind one read-write lock, and the start operation.
//
// The server speaks HTTP/1.1 (and 1.0) only: browsers reach a plain-text loopback address over
// HTTP/1.1, so nothing asks for HTTP/2 here.
//
// Any local program, and any web page by way of the browser, can reach a loopback port, so the
// server keeps itself bounded: a request head over the size limit is answered 431, a client that
// does not complete its request within the read time-out is dropped, and no more than the
// connection limit are served at once. A new client of a full server takes the place of the
// oldest connection that has not sent a whole request, so idle or slow connections never keep
// the browser's callback waiting; only when every connection is inside an answer does a new one
// wait for a free place. A request addressed to a name that is not a loopback name is refused,
// so a web site that rebinds its own name to 127.0.0.1 cannot read the profile route through
// the browser.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "shell/app.h"

namespace quarvel::auth_server {

inline constexpr const char* kServerTarget = "auth_server::server";
// Where child processes started afterwards find the running server's base address.
inline constexpr const char* kBaseUrlEnv = "QUARVELNET_AUTH_BASE_URL";

struct ServerOptions {
  // From the first wait for a request (or its first byte) to the request's end; also bounds
  // each response write.
  std::chrono::milliseconds read_timeout{10'000};
  std::size_t header_limit = 16 * 1024;
  std::size_t max_connections = 64;
};

namespace detail {
class Server;
}

// The sending end of the server's one-shot stop signal. Sending, or dropping the sender, tells
// the server to stop accepting and to close once its open requests are answered.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<detail::Server> server);
  ~ShutdownSender();
  ShutdownSender(ShutdownSender&&) noexcept;
  ShutdownSender& operator=(ShutdownSender&&) noexcept;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;

  // Fails (and changes nothing) when the server task has already ended.
  bool send();

  // Whether the server still accepts connections: false once it was told to stop or its
  // serving ended by itself (the listener failed).
  [[nodiscard]] bool serving() const;

 private:
  std::shared_ptr<detail::Server> server_;
};

// The plugin's managed state. Starts and stops hold `lock` as writers for their whole run; the
// two queries hold it as readers. The server runs while `shutdown` holds a sender whose server
// is still serving: one whose task died reads as stopped, and the next start replaces it.
struct AuthServerState {
  std::shared_mutex lock;
  std::optional<ShutdownSender> shutdown;
  std::uint16_t port = 0;
  ServerOptions options;
};

// The port of the running server, 0 when none runs. The caller holds the state's lock.
[[nodiscard]] std::uint16_t running_port(const AuthServerState& state);

std::string base_url(std::uint16_t port);      // "http://127.0.0.1:<port>"
std::string redirect_url(std::uint16_t port);  // base_url + "/auth/callback"

// Binds a new listener on 127.0.0.1 with a system-chosen port, starts serving on the
// application's runtime and publishes the base address in kBaseUrlEnv; answers the redirect
// address. When the state already holds a running server, answers its address and binds
// nothing. The caller holds the state's write lock.
[[nodiscard]] shell::Result<std::string> start_callback_server(const shell::AppHandle& app,
                                                               AuthServerState& state);

}  // namespace quarvel::auth_server
