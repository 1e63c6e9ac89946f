// The floor of pellisor's relay: the least a native-messaging host can do per "runtime.request".
// Read one frame from standard input, read the runtime's connection.json again, open a WebSocket
// to the address it names, send the browser's message, read until the reply that carries the
// same request id, close the connection and write the response frame. Blocking calls, no
// time-outs, no log, no checks beyond what the round trip needs: what pellisor spends beyond
// this is its own cost. Only the descriptor's array form and ws://<IPv4>:<port>/ addresses are
// understood, which is what pellisor_relay_bench writes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

bool read_exact(void* into, std::size_t n) {
  return std::fread(into, 1, n, stdin) == n;
}

void write_frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const char length[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                          static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
  std::fwrite(length, 1, 4, stdout);
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fflush(stdout);
}

json relay(net::io_context& ioc, const std::string& descriptor_path, json payload) {
  std::ifstream file(descriptor_path);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const std::string url = json::parse(text).at(3).get<std::string>();

  // ws://<host>:<port>[/path]
  const std::string rest = url.substr(5);
  const auto colon = rest.find(':');
  const auto slash = rest.find('/', colon);
  const std::string host = rest.substr(0, colon);
  const std::string port = rest.substr(colon + 1, slash - colon - 1);
  const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);

  if (!payload.contains("requestId")) payload["requestId"] = "floor-request";
  const std::string id = payload["requestId"].get<std::string>();

  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(
      tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(std::stoi(port))));
  ws.handshake(host + ":" + port, target);
  ws.text(true);
  ws.write(net::buffer(payload.dump()));
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    json reply = json::parse(beast::buffers_to_string(buffer.data()));
    if (ws.got_text() && reply.is_object() && reply.value("requestId", std::string()) == id)
      return reply;
  }
}

}  // namespace

int main() {
  const char* home = std::getenv("QUARVEL_HOME");
  if (home == nullptr) return 1;
  const std::string descriptor_path = std::string(home) + "/data/runtime/chrome/connection.json";
  // One context for the process, as any client built on it would keep.
  net::io_context ioc(1);
  for (;;) {
    unsigned char length[4];
    if (!read_exact(length, 4)) return 0;
    const std::uint32_t n = length[0] | (length[1] << 8) | (length[2] << 16) |
                            (static_cast<std::uint32_t>(length[3]) << 24);
    std::string body(n, '\0');
    if (!read_exact(body.data(), n)) return 1;
    const json message = json::parse(body);
    const json& params = message.at("params");
    json reply = relay(ioc, descriptor_path, params.at("message"));
    write_frame(json{{"id", message.at("id")},
                     {"method", message.at("method")},
                     {"result", std::move(reply)},
                     {"type", "response"}}
                    .dump());
  }
}
