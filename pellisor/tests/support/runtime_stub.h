#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::pellisor::testing {

// What the runtime side of one connection can do after the request has arrived.
class RuntimeSession {
 public:
  explicit RuntimeSession(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws)
      : ws_(ws) {}
  void text(const std::string& body);
  void text(const nlohmann::json& body) { text(body.dump()); }
  void binary(const std::string& body);
  void ping();
  // Ends the WebSocket with a close message before the script returns.
  void close();

 private:
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws_;
};

struct Handshake {
  std::string target;
  // Header names in lower case, in the order they arrived, with their values.
  std::vector<std::pair<std::string, std::string>> headers;
};

// A stand-in agent runtime: a WebSocket server on 127.0.0.1 and an ephemeral port that hands
// each connection's first message to a script. After the script returns it keeps the
// connection open until the client closes it, as a runtime that merely has nothing to say.
class RuntimeStub {
 public:
  using Script = std::function<void(RuntimeSession&, const nlohmann::json& request)>;

  // Answers "runtime.get" with a status naming version "9.9.9", and any other request with
  // {"requestId", "type": "runtime.reply", "payload": {"echo": request}}.
  static Script answering();

  explicit RuntimeStub(Script script = answering());
  ~RuntimeStub();
  RuntimeStub(const RuntimeStub&) = delete;
  RuntimeStub& operator=(const RuntimeStub&) = delete;

  std::uint16_t port() const { return port_; }
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  std::vector<Handshake> handshakes() const;
  std::vector<nlohmann::json> requests() const;

 private:
  void serve();
  void serve_one(boost::asio::ip::tcp::socket socket);

  Script script_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::optional<boost::asio::ip::tcp::socket::native_handle_type> active_;
  std::vector<Handshake> handshakes_;
  std::vector<nlohmann::json> requests_;
  std::thread thread_;
};

}  // namespace quarvel::pellisor::testing
