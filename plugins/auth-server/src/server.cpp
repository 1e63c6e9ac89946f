#include "plugins/auth-server/src/server.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <list>
#include <utility>

#include "log/log.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "plugins/auth-server/src/routes.h"

namespace quarvel::auth_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string base_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string redirect_url(std::uint16_t port) {
  return base_url(port) + "/auth/callback";
}

namespace detail {

class Session;

// Runs on one Asio thread, the server task. Sessions, the acceptor and the shutdown are touched
// only there; request handlers run on the application's runtime and post their answers back.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(shell::AppHandle app, ServerOptions options)
      : app_(std::move(app)), options_(options), acceptor_(ioc_) {}

  [[nodiscard]] shell::Result<std::uint16_t> bind() {
    boost::system::error_code ec;
    const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(where.protocol(), ec);
    // Asio makes its sockets inheritable; a child (the agent, the web engine's helpers) that
    // kept the listener would keep the port answering after a stop or after we are gone.
    if (!ec) platform::keep_from_children(acceptor_.native_handle());
    if (!ec) acceptor_.bind(where, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint bound;
    if (!ec) bound = acceptor_.local_endpoint(ec);
    if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return bound.port();
  }

  // The server task: serves until the shutdown and its open requests are done.
  void run() {
    accept();
    ioc_.run();
    serving_ = false;
    if (failure_)
      log::error(kServerTarget,
                 "[AuthServer] The local callback server stopped unexpectedly: " + *failure_);
    log::info(kServerTarget, "[AuthServer] The local callback server has stopped");
    ended_ = true;
  }

  // Any thread.
  bool serving() const { return serving_; }

  // Any thread. False when the task has ended.
  bool signal() {
    if (ended_) return false;
    // Weak: a handler posted after the task ended stays queued, and must not keep the server.
    asio::post(ioc_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->shutdown();
    });
    return true;
  }

  const shell::AppHandle& app() const { return app_; }
  const ServerOptions& options() const { return options_; }
  asio::io_context& ioc() { return ioc_; }
  bool shutting_down() const { return shutting_down_; }
  bool at_capacity() const { return sessions_.size() >= options_.max_connections; }

  void closed(Session* session);

 private:
  void accept();
  void admit(tcp::socket socket);
  void make_room();
  void shutdown();

  shell::AppHandle app_;
  const ServerOptions options_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::list<std::weak_ptr<Session>> sessions_;  // oldest first
  // A client accepted while every connection was inside an answer: it is served once one ends,
  // and nothing more is accepted meanwhile.
  std::optional<tcp::socket> waiting_;
  bool accepting_ = false;
  bool shutting_down_ = false;
  std::optional<std::string> failure_;
  std::atomic<bool> serving_{true};
  std::atomic<bool> ended_{false};
  asio::steady_timer retry_{ioc_};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {}
  ~Session() { server_->closed(this); }

  void start() { wait_for_request(); }

  // The server is stopping: a connection between requests closes now; one inside a request
  // closes after its answer.
  void stop() {
    if (!busy_) close();
  }

  // From the end of a whole request to the end of its answer; a connection outside that may be
  // dropped to make room for a new one.
  bool answering() const { return answering_; }
  void drop() { close(); }

 private:
  void wait_for_request() {
    if (buffer_.size() > 0) return read_request();
    stream_.expires_after(server_->options().read_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->read_request();
                            });
  }

  void read_request() {
    busy_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->options().header_limit));
    parser_->body_limit(64 * 1024);
    stream_.expires_after(server_->options().read_timeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
  }

  void on_request(beast::error_code ec) {
    answering_ = true;
    if (ec == http::error::header_limit) {
      buffer_.clear();
      return answer(
          HttpAnswer{431, "text/plain; charset=utf-8", "Request header fields too large", {}},
          false, false);
    }
    if (ec) {
      // A request the parser refuses gets 400; a connection that ends, times out or fails
      // mid-request is just closed.
      const bool malformed =
          &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (!malformed) return close();
      buffer_.clear();
      return answer(bad_request_answer("Bad request"), false, false);
    }
    const auto& req = parser_->get();
    const bool head = req.method() == http::verb::head;
    const bool keep_alive = req.keep_alive();
    RequestHead request_head{.method = std::string(req.method_string()),
                             .target = std::string(req.target()),
                             .version = req.version(),
                             .hosts = {}};
    const auto [first_host, end_of_hosts] = req.equal_range(http::field::host);
    for (auto it = first_host; it != end_of_hosts; ++it)
      request_head.hosts.emplace_back(it->value());
    // Handlers may read files and emit events: they run on the runtime, and the work guard keeps
    // the server task alive until the answer is posted back. The session itself travels back
    // with the answer, so that it always ends on the server's own thread.
    auto server = server_;
    auto guard = asio::make_work_guard(server->ioc());
    server->app().spawn([self = shared_from_this(), server, guard = std::move(guard),
                         request_head = std::move(request_head), head, keep_alive]() mutable {
      HttpAnswer result = route_request(server->app(), request_head);
      asio::post(server->ioc(),
                 [self = std::move(self), result = std::move(result), head, keep_alive]() mutable {
                   self->answer(std::move(result), head, keep_alive);
                 });
      guard.reset();
    });
  }

  void answer(HttpAnswer result, bool head, bool keep_alive) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(result.status), 11);
    if (!result.content_type.empty()) res->set(http::field::content_type, result.content_type);
    for (const auto& [name, value] : result.headers) res->set(name, value);
    res->body() = std::move(result.body);
    res->prepare_payload();
    if (head) res->body().clear();  // the length stays the one GET would send
    // A full server closes its connections after each answer so that waiting clients get in.
    keep_alive = keep_alive && !server_->shutting_down() && !server_->at_capacity();
    res->keep_alive(keep_alive);
    stream_.expires_after(server_->options().read_timeout);
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
          self->busy_ = false;
          self->answering_ = false;
          if (ec || !keep_alive || self->server_->shutting_down()) return self->close();
          self->wait_for_request();
        });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  std::shared_ptr<Server> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool busy_ = false;
  bool answering_ = false;
};

void Server::accept() {
  if (accepting_ || waiting_ || shutting_down_ || !acceptor_.is_open()) return;
  accepting_ = true;
  acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    self->accepting_ = false;
    if (self->shutting_down_) return;
    if (ec) {
      // Running out of descriptors or memory passes; anything else ends the serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE) {
        self->retry_.expires_after(std::chrono::milliseconds(100));
        self->retry_.async_wait([self](beast::error_code) { self->accept(); });
        return;
      }
      self->failure_ = ec.message() + " (os error " + std::to_string(ec.value()) + ")";
      self->shutdown();
      return;
    }
    self->admit(std::move(socket));
  });
}

void Server::admit(tcp::socket socket) {
  platform::keep_from_children(socket.native_handle());
  if (at_capacity()) make_room();
  if (at_capacity()) {
    waiting_.emplace(std::move(socket));
    return;
  }
  auto session = std::make_shared<Session>(shared_from_this(), std::move(socket));
  sessions_.push_back(session);
  session->start();
  accept();
}

void Server::make_room() {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    auto session = it->lock();
    if (session && session->answering()) continue;
    sessions_.erase(it);
    if (session) session->drop();
    return;
  }
}

void Server::closed(Session* session) {
  sessions_.remove_if([session](const std::weak_ptr<Session>& w) {
    auto s = w.lock();
    return !s || s.get() == session;
  });
  if (waiting_ && !shutting_down_ && !at_capacity()) {
    tcp::socket socket = std::move(*waiting_);
    waiting_.reset();
    return admit(std::move(socket));
  }
  accept();
}

void Server::shutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  serving_ = false;
  beast::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  waiting_.reset();
  for (const auto& w : sessions_)
    if (auto s = w.lock()) s->stop();
}

}  // namespace detail

ShutdownSender::ShutdownSender(std::shared_ptr<detail::Server> server)
    : server_(std::move(server)) {}

ShutdownSender::~ShutdownSender() {
  // A dropped sender stops the server too.
  if (server_) server_->signal();
}

ShutdownSender::ShutdownSender(ShutdownSender&& other) noexcept
    : server_(std::move(other.server_)) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    if (server_) server_->signal();
    server_ = std::move(other.server_);
  }
  return *this;
}

bool ShutdownSender::send() {
  if (!server_) return false;
  auto server = std::move(server_);
  return server->signal();
}

bool ShutdownSender::serving() const {
  return server_ && server_->serving();
}

std::uint16_t running_port(const AuthServerState& state) {
  return state.shutdown && state.shutdown->serving() ? state.port : 0;
}

shell::Result<std::string> start_callback_server(const shell::AppHandle& app,
                                                 AuthServerState& state) {
  if (state.shutdown && !state.shutdown->serving()) {
    // The last server's task died: it is stopped, and this start replaces it.
    state.shutdown.reset();
    state.port = 0;
  }
  if (state.shutdown) {
    log::info(kServerTarget,
              fmt::format("[AuthServer] The local callback server is already running: port={}",
                          state.port));
    return redirect_url(state.port);
  }
  auto server = std::make_shared<detail::Server>(app, state.options);
  auto port = server->bind();
  if (!port) return std::unexpected(port.error());
  state.port = *port;
  state.shutdown.emplace(server);
  log::info(kServerTarget,
            fmt::format("[AuthServer] Starting the local callback server: 127.0.0.1:{}", *port));
  app.spawn([server] { server->run(); });
  // Children started from now on find this server, not one that ran before it.
  if (auto ec = platform::set_env(kBaseUrlEnv, base_url(*port)))
    log::error(kServerTarget,
               "[AuthServer] Failed to set " + std::string(kBaseUrlEnv) + ": " + ec.message());
  return redirect_url(*port);
}

}  // namespace quarvel::auth_server
