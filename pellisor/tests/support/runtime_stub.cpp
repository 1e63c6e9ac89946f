/*
 * Runs a scripted WebSocket server on a background thread, one client at a time. serve accepts a
 * connection, and serve_one records the handshake and the first message, runs the script and then
 * reads until the connection ends. The records and the active socket are shared with the test's
 * thread under one mutex, while an atomic flag ends the accept loop.
 */
#include "pellisor/tests/support/runtime_stub.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quarvel::pellisor::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Write errors are dropped, here and in the other session methods, so a script may go on after the
// client has left.
void RuntimeSession::text(const std::string& body) {
  error_code ec;
  ws_.text(true);
  ws_.write(net::buffer(body), ec);
}

void RuntimeSession::binary(const std::string& body) {
  error_code ec;
  ws_.binary(true);
  ws_.write(net::buffer(body), ec);
}

void RuntimeSession::ping() {
  error_code ec;
  ws_.ping({}, ec);
}

void RuntimeSession::close() {
  error_code ec;
  ws_.close(websocket::close_code::normal, ec);
}

RuntimeStub::Script RuntimeStub::answering() {
  return [](RuntimeSession& session, const nlohmann::json& request) {
    const auto id = request.value("requestId", std::string());
    if (request.value("type", std::string()) == "runtime.get") {
      session.text(nlohmann::json{{"requestId", id},
                                  {"type", "runtime.status"},
                                  {"payload", {{"build", {{"version", "9.9.9"}}}}}});
    } else {
      session.text(nlohmann::json{
          {"requestId", id}, {"type", "runtime.reply"}, {"payload", {{"echo", request}}}});
    }
  };
}

RuntimeStub::RuntimeStub(Script script) : script_(std::move(script)), acceptor_(ioc_) {
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Binding to port 0 lets the system choose a free port, which is known only after bind. Since
  // the acceptor already listens, a client may connect as soon as the constructor returns.
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

RuntimeStub::~RuntimeStub() {
  // Set before the shutdown, so that the loop, once woken, takes no further client.
  stopping_ = true;
  {
    std::lock_guard lock(mutex_);
    // Ends a connection that a script left waiting on the client, on either system.
    if (active_) {
      error_code ignored;
      net::detail::socket_ops::shutdown(*active_, net::socket_base::shutdown_both, ignored);
    }
  }
  thread_.join();
}

std::vector<Handshake> RuntimeStub::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

std::vector<nlohmann::json> RuntimeStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RuntimeStub::serve() {
  while (!stopping_) {
    // Waits for a client in short steps rather than in one blocking accept, which only a
    // connection of our own could end: the stub stops within a step, whatever the system does
    // with such a connection.
    error_code ec;
    const int ready = net::detail::socket_ops::poll_read(acceptor_.native_handle(), 0, 50, ec);
    if (ready < 0 && ec != net::error::interrupted) break;
    // A timeout or an interrupted wait goes back to test the stopping flag.
    if (ready <= 0) continue;
    tcp::socket socket(ioc_);
    acceptor_.accept(socket, ec);
    if (ec || stopping_) break;
    {
      std::lock_guard lock(mutex_);
      active_ = socket.native_handle();
    }
    // Blocks for the whole life of the connection, so a second client waits in the listen queue
    // meanwhile.
    serve_one(std::move(socket));
    std::lock_guard lock(mutex_);
    active_.reset();
  }
}

void RuntimeStub::serve_one(tcp::socket socket) {
  error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // The upgrade is read as a plain HTTP request first, so its target and headers can be recorded;
  // ws.accept then answers from the same request.
  http::read(socket, buffer, req, ec);
  if (ec) return;
  Handshake handshake;
  handshake.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    handshake.headers.emplace_back(name, std::string(field.value()));
  }
  {
    // Recorded before the upgrade is answered, so a client that is connected already finds its
    // handshake listed.
    std::lock_guard lock(mutex_);
    handshakes_.push_back(std::move(handshake));
  }
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.accept(req, ec);
  if (ec) return;
  beast::flat_buffer incoming;
  ws.read(incoming, ec);
  if (ec) return;
  nlohmann::json request =
      nlohmann::json::parse(beast::buffers_to_string(incoming.data()), nullptr, false);
  {
    // Recorded before the script runs, so a test that has received a reply can already find the
    // request.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  RuntimeSession session(ws);
  script_(session, request);
  // Stay until the client goes; what it sends from here on is ignored.
  for (;;) {
    beast::flat_buffer rest;
    // Reading also lets Beast answer pings and the client's close frame.
    ws.read(rest, ec);
    if (ec) return;
  }
}

}  // namespace quarvel::pellisor::testing
