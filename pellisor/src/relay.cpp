#include "pellisor/src/relay.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <limits>

#include "common/strict_json.h"
#include "common/url.h"
#include "pellisor/src/descriptor.h"

namespace quarvel::pellisor {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Kind = RuntimeError::Kind;
namespace socket_ops = net::detail::socket_ops;

std::unexpected<RuntimeError> fail(Kind kind, std::string text = {}) {
  return std::unexpected(RuntimeError{kind, std::move(text)});
}

// A TCP stream for the WebSocket client whose every step gives up after its own time-out. The
// socket is non-blocking and a step that would block waits for readiness in one poll, so an
// exchange costs the calls a blocking client makes plus one wait per reply awaited, and no event
// loop, timer or wake-up descriptor of its own.
class TimedStream {
 public:
  using executor_type = tcp::socket::executor_type;

  TimedStream(net::io_context& ioc, const RelayTimeouts& timeouts)
      : socket_(ioc), timeouts_(timeouts) {}
  ~TimedStream() { close(); }
  TimedStream(const TimedStream&) = delete;
  TimedStream& operator=(const TimedStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }

  void close() {
    error_code ignored;
    socket_.close(ignored);
  }

  error_code connect(const tcp::endpoint& endpoint) {
    error_code ec;
    socket_.open(endpoint.protocol(), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) return ec;
    const auto handle = socket_.native_handle();
    socket_ops::connect(handle, endpoint.data(), endpoint.size(), ec);
    if (ec != net::error::in_progress && ec != net::error::would_block) return ec;
    for (;;) {
      const int ready = socket_ops::poll_connect(handle, millis(timeouts_.connect), ec);
      if (ready == 0) return beast::error::timeout;
      if (ready > 0) break;
      if (ec != net::error::interrupted) return ec;
    }
    // Readiness alone does not say whether the connection was made: the socket's pending error
    // does.
    net::detail::socket_option::integer<BOOST_ASIO_OS_DEF(SOL_SOCKET), SO_ERROR> pending;
    socket_.get_option(pending, ec);
    if (!ec && pending.value() != 0)
      ec = error_code(pending.value(), net::error::get_system_category());
    return ec;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    for (;;) {
      // Right after a write the answer has rarely arrived yet: wait first rather than try.
      if (awaiting_peer_ && !wait(socket_ops::poll_read, timeouts_.read, ec)) return 0;
      awaiting_peer_ = false;
      const std::size_t n = socket_.read_some(buffers, ec);
      if (ec != net::error::would_block) return n;
      awaiting_peer_ = true;
    }
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.write_some(buffers, ec);
      if (ec != net::error::would_block) {
        if (!ec) awaiting_peer_ = true;
        return n;
      }
      if (!wait(socket_ops::poll_write, timeouts_.write, ec)) return 0;
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // What the WebSocket client does when the runtime closes the WebSocket: let the runtime end
  // the connection, within the read time-out, then close it.
  void teardown(error_code& ec) {
    for (;;) {
      std::array<char, 2048> scratch{};
      const std::size_t n = read_some(net::buffer(scratch), ec);
      if (ec == net::error::eof) ec = {};
      if (ec || n == 0) break;
    }
    if (!ec) socket_.shutdown(net::socket_base::shutdown_send, ec);
    if (!ec) socket_.close(ec);
  }

 private:
  using Poll = int (*)(net::detail::socket_type, socket_ops::state_type, int, error_code&);

  static int millis(std::chrono::milliseconds d) {
    return static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(d.count(), 0, std::numeric_limits<int>::max()));
  }

  // False with `ec` set when the wait failed or ran out.
  bool wait(Poll poll, std::chrono::milliseconds timeout, error_code& ec) {
    for (;;) {
      // State 0: the poll honours the time-out rather than returning at once.
      const int ready = poll(socket_.native_handle(), 0, millis(timeout), ec);
      if (ready > 0) return true;
      if (ready == 0) {
        ec = beast::error::timeout;
        return false;
      }
      if (ec != net::error::interrupted) return false;
    }
  }

  tcp::socket socket_;
  RelayTimeouts timeouts_;
  bool awaiting_peer_ = false;
};

// Found by the WebSocket client when the runtime sends a close message.
void teardown(beast::role_type /*role*/, TimedStream& stream, error_code& ec) {
  stream.teardown(ec);
}

// Only the plumbing of the sockets lives as long as the process; every exchange still reads the
// descriptor and opens its own connection.
net::io_context& socket_context() {
  static net::io_context ioc(1);
  return ioc;
}

}  // namespace

nlohmann::json runtime_error_to_json(const RuntimeError& error) {
  const char* code = "";
  std::string message = error.text;
  switch (error.kind) {
    case Kind::WsUrlInvalid:
      code = "runtime_ws_url_invalid";
      break;
    case Kind::WsUrlUnsupported:
      code = "runtime_ws_url_unsupported";
      message = "Runtime WebSocket URL scheme is not supported: " + error.text;
      break;
    case Kind::WsUrlMissingHost:
      code = "runtime_ws_url_missing_host";
      message = "Runtime WebSocket URL is missing a host.";
      break;
    case Kind::WsUrlMissingPort:
      code = "runtime_ws_url_missing_port";
      message = "Runtime WebSocket URL is missing a port.";
      break;
    case Kind::HostResolveFailed:
      code = "runtime_host_resolve_failed";
      break;
    case Kind::ConnectFailed:
      code = "runtime_connect_failed";
      break;
    case Kind::WsHandshakeFailed:
      code = "runtime_ws_handshake_failed";
      break;
    case Kind::RequestSendFailed:
      code = "runtime_request_send_failed";
      break;
    case Kind::ResponseReadFailed:
      code = "runtime_response_read_failed";
      break;
    case Kind::ResponseInvalid:
      code = "runtime_response_invalid";
      break;
    case Kind::RequestInvalid:
      code = "runtime_request_invalid";
      break;
  }
  return {{"code", code}, {"message", message}};
}

std::expected<nlohmann::json, RuntimeError> send_runtime_request(
    const RuntimeConnectionDescriptor& descriptor, nlohmann::json payload,
    const RelayTimeouts& timeouts) {
  if (!payload.is_object())
    return fail(Kind::RequestInvalid, "Runtime request payload must be a JSON object.");
  std::string request_id;
  if (auto it = payload.find("requestId"); it != payload.end()) {
    if (!it->is_string() || it->get_ref<const std::string&>().empty())
      return fail(Kind::RequestInvalid,
                  "Runtime requestId must be a non-empty string when provided.");
    request_id = it->get<std::string>();
  } else {
    request_id = generate_request_id();
    payload["requestId"] = request_id;
  }
  return exchange_with_runtime(descriptor.ws_url, payload, request_id, timeouts);
}

std::expected<nlohmann::json, RuntimeError> exchange_with_runtime(std::string_view ws_url,
                                                                  const nlohmann::json& request,
                                                                  std::string_view request_id,
                                                                  const RelayTimeouts& timeouts) {
  auto url = common::parse_url(ws_url);
  if (!url) return fail(Kind::WsUrlInvalid, url.error());
  if (url->scheme != "ws") return fail(Kind::WsUrlUnsupported, url->scheme);
  if (!url->host || url->host->empty()) return fail(Kind::WsUrlMissingHost);
  // The parser drops a port equal to the scheme's default, so 80 counts as not stated.
  if (!url->port) return fail(Kind::WsUrlMissingPort);
  const std::string port = std::to_string(*url->port);

  net::io_context& ioc = socket_context();
  error_code ec;
  tcp::resolver resolver(ioc);
  // IPv6 literals are resolved without their brackets.
  const auto results = resolver.resolve(url->hostname(), port, tcp::resolver::numeric_service, ec);
  if (ec) return fail(Kind::HostResolveFailed, ec.message());
  if (results.empty()) return fail(Kind::HostResolveFailed, "Runtime host did not resolve.");
  const tcp::endpoint endpoint = results.begin()->endpoint();

  // The stream closes the socket, without a close handshake, on every path.
  websocket::stream<TimedStream> ws(ioc, timeouts);
  if (ec = ws.next_layer().connect(endpoint); ec) return fail(Kind::ConnectFailed, ec.message());

  // The runtime sees exactly Host, Connection, Upgrade, Sec-WebSocket-Version and
  // Sec-WebSocket-Key: the client's own User-Agent is removed.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    req.set(http::field::connection, "Upgrade");
  }));
  ws.read_message_max(kMaxRuntimeMessageSize);
  ws.handshake(*url->host + ":" + port, url->path_and_query(), ec);
  if (ec) return fail(Kind::WsHandshakeFailed, ec.message());

  const std::string body = common::json_text(request);
  ws.text(true);
  ws.write(net::buffer(body), ec);
  if (ec) return fail(Kind::RequestSendFailed, ec.message());

  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) return fail(Kind::ResponseReadFailed, ec.message());
    if (!ws.got_text()) continue;
    const std::string text = beast::buffers_to_string(buffer.data());
    auto value = common::read_json(text, {.refuse_duplicate_members = false});
    if (!value) return fail(Kind::ResponseInvalid, value.error());
    if (!value->is_object()) continue;
    const auto it = value->find("requestId");
    if (it == value->end() || !it->is_string() || it->get_ref<const std::string&>() != request_id)
      continue;
    return std::move(*value);
  }
}

}  // namespace quarvel::pellisor
