#pragma once

// A scriptable HTTP/1.1 server on 127.0.0.1 and an ephemeral port, private to one test. Each
// connection is served on its own thread by the test's handler, which reads the parsed request
// and writes raw response bytes, so a test can answer anything a real server might: a bad
// header, a body longer than announced, a stall. The server closes each connection after one
// request.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quarvel::common::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < n.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(n[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return v;
    }
    return std::nullopt;
  }
};

class LoopbackHttpServer {
 public:
  // What a handler gets to answer one request.
  class Connection {
   public:
    using Socket = boost::asio::ip::tcp::socket;
    Connection(Socket& socket, const LoopbackHttpServer& server)
        : socket_(socket), server_(server) {}
    // Writes raw bytes; false once the peer has gone.
    bool send(std::string_view bytes) {
      boost::system::error_code ec;
      socket_.non_blocking(false, ec);
      boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
      socket_.non_blocking(true, ec);
      return !ec;
    }
    // Holds the connection open without a byte until the server stops or the peer leaves.
    void stall() {
      char c;
      while (!server_.stopping_.load()) {
        boost::system::error_code ec;
        const auto n = socket_.receive(boost::asio::buffer(&c, 1), Socket::message_peek, ec);
        if (ec == boost::asio::error::would_block) {
          std::this_thread::sleep_for(kPollInterval);
          continue;
        }
        if (ec || n == 0) return;  // the client hung up
        std::this_thread::sleep_for(kPollInterval);
      }
    }

   private:
    Socket& socket_;
    const LoopbackHttpServer& server_;
  };

  using Handler = std::function<void(const HttpRequest&, Connection&)>;

  explicit LoopbackHttpServer(Handler handler)
      : handler_(std::move(handler)), acceptor_socket_(io_) {
    using boost::asio::ip::tcp;
    boost::system::error_code ec;
    acceptor_socket_.open(tcp::v4(), ec);
    if (!ec) acceptor_socket_.bind({boost::asio::ip::address_v4::loopback(), 0}, ec);
    if (!ec) acceptor_socket_.listen(64, ec);
    if (!ec) acceptor_socket_.non_blocking(true, ec);
    if (ec) {
      acceptor_socket_.close(ec);
      return;
    }
    port_ = acceptor_socket_.local_endpoint().port();
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackHttpServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers = std::move(workers_);
    }
    for (auto& w : workers) w.join();
  }

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  bool ok() const { return acceptor_socket_.is_open(); }
  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Requests read so far, in arrival order.
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  static constexpr auto kPollInterval = std::chrono::milliseconds(5);

  void accept_loop() {
    while (!stopping_.load()) {
      boost::system::error_code ec;
      auto client = std::make_shared<Socket>(io_);
      acceptor_socket_.accept(*client, ec);
      if (ec) {
        std::this_thread::sleep_for(kPollInterval);
        continue;
      }
      client->non_blocking(true, ec);
      ++connections_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, client] { serve(*client); });
    }
  }

  // Reads until `pred(buffer)` holds; false when the peer leaves or the server stops.
  template <class Pred>
  bool read_until(Socket& client, std::string& buffer, Pred pred) {
    char chunk[65536];
    while (!pred(buffer)) {
      if (stopping_.load()) return false;
      boost::system::error_code ec;
      const auto n = client.read_some(boost::asio::buffer(chunk), ec);
      if (ec == boost::asio::error::would_block) {
        std::this_thread::sleep_for(kPollInterval);
        continue;
      }
      if (ec || n == 0) return false;
      buffer.append(chunk, n);
    }
    return true;
  }

  void serve(Socket& client) {
    std::string buffer;
    if (!read_until(client, buffer,
                    [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }))
      return;
    const auto head_end = buffer.find("\r\n\r\n");
    HttpRequest request;
    std::string_view head(buffer.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    request.method = std::string(first.substr(0, sp1));
    request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    while (line_end != std::string_view::npos && line_end < head.size()) {
      auto start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view line = head.substr(
          start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    std::size_t length = 0;
    if (auto cl = request.header("Content-Length")) length = std::stoul(*cl);
    const std::size_t body_start = head_end + 4;
    if (!read_until(client, buffer,
                    [&](const std::string& b) { return b.size() >= body_start + length; }))
      return;
    request.body = buffer.substr(body_start, length);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    Connection connection(client, *this);
    handler_(request, connection);
    boost::system::error_code ec;
    client.shutdown(Socket::shutdown_send, ec);
  }

  Handler handler_;
  boost::asio::io_context io_;  // owns no thread: every socket call here is synchronous
  boost::asio::ip::tcp::acceptor acceptor_socket_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace quarvel::common::testing
