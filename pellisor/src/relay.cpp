#include "pellisor/src/relay.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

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

std::unexpected<RuntimeError> fail(Kind kind, std::string text = {}) {
  return std::unexpected(RuntimeError{kind, std::move(text)});
}

// The exchange is synchronous for the caller; the asynchronous operations exist only so that
// every step can carry its own deadline. Runs the context until the pending operation is done.
void run(net::io_context& ioc) {
  ioc.restart();
  ioc.run();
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

  net::io_context ioc;
  error_code ec;
  tcp::resolver resolver(ioc);
  // IPv6 literals are resolved without their brackets.
  const auto results = resolver.resolve(url->hostname(), port, tcp::resolver::numeric_service, ec);
  if (ec) return fail(Kind::HostResolveFailed, ec.message());
  if (results.empty()) return fail(Kind::HostResolveFailed, "Runtime host did not resolve.");
  const tcp::endpoint endpoint = results.begin()->endpoint();

  websocket::stream<beast::tcp_stream> ws(ioc);
  auto& stream = beast::get_lowest_layer(ws);
  // Leaves the socket closed, without a close handshake, on every path.
  struct Closer {
    beast::tcp_stream& s;
    ~Closer() {
      error_code ignored;
      s.socket().close(ignored);
    }
  } closer{stream};

  stream.expires_after(timeouts.connect);
  stream.async_connect(endpoint, [&](error_code e) { ec = e; });
  run(ioc);
  if (ec) return fail(Kind::ConnectFailed, ec.message());

  // The runtime sees exactly Host, Connection, Upgrade, Sec-WebSocket-Version and
  // Sec-WebSocket-Key: the client's own User-Agent is removed.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    req.set(http::field::connection, "Upgrade");
  }));
  ws.read_message_max(kMaxRuntimeMessageSize);
  stream.expires_after(timeouts.read);
  ws.async_handshake(*url->host + ":" + port, url->path_and_query(), [&](error_code e) { ec = e; });
  run(ioc);
  if (ec) return fail(Kind::WsHandshakeFailed, ec.message());

  const std::string body = common::json_text(request);
  ws.text(true);
  stream.expires_after(timeouts.write);
  ws.async_write(net::buffer(body), [&](error_code e, std::size_t) { ec = e; });
  run(ioc);
  if (ec) return fail(Kind::RequestSendFailed, ec.message());

  for (;;) {
    beast::flat_buffer buffer;
    stream.expires_after(timeouts.read);
    ws.async_read(buffer, [&](error_code e, std::size_t) { ec = e; });
    run(ioc);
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
