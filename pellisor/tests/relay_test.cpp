/*
 * Drives the exchange with the runtime over real WebSocket connections to a stub on loopback,
 * without starting a host process. Most tests call `exchange_with_runtime` with an address, a
 * request and the id to wait for; the last goes through `send_runtime_request`, which checks the
 * payload and settles the id first. A stub's handler decides what comes back, and the stub records
 * what arrived, so both directions can be checked. Errors are compared in their JSON form.
 */
#include "pellisor/src/relay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <regex>

#include "pellisor/src/descriptor.h"
#include "pellisor/tests/support/runtime_stub.h"

namespace quarvel::pellisor {
namespace {

using nlohmann::json;
using testing::RuntimeSession;
using testing::RuntimeStub;

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port. The acceptor is destroyed on return, which leaves
  // that port without a listener.
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

json request_with(const std::string& id) {
  return {{"requestId", id}, {"type", "t"}};
}

TEST(ExchangeWithRuntime, RefusesAddressesItCannotUse) {
  const auto port = std::to_string(closed_port());
  // Port 80 is the default for "ws" and is treated as if none were given. 99999 is above 65535,
  // the highest port, so the address is invalid. The last two cases get as far as connecting,
  // which shows that an upper-case scheme and a bracketed IPv6 address are accepted.
  struct Case {
    std::string url;
    std::string code;
    std::string message;  // exact, or empty for "any"
  } cases[] = {
      {"wss://127.0.0.1:" + port, "runtime_ws_url_unsupported",
       "Runtime WebSocket URL scheme is not supported: wss"},
      {"http://127.0.0.1:" + port, "runtime_ws_url_unsupported",
       "Runtime WebSocket URL scheme is not supported: http"},
      {"ws://127.0.0.1/", "runtime_ws_url_missing_port",
       "Runtime WebSocket URL is missing a port."},
      {"ws://127.0.0.1:80/", "runtime_ws_url_missing_port",
       "Runtime WebSocket URL is missing a port."},
      {"not a url", "runtime_ws_url_invalid", ""},
      {"ws://127.0.0.1:99999", "runtime_ws_url_invalid", ""},
      {"WS://127.0.0.1:" + port, "runtime_connect_failed", ""},
      {"ws://[::1]:" + port, "runtime_connect_failed", ""},
  };
  for (const auto& c : cases) {
    auto reply = exchange_with_runtime(c.url, request_with("x"), "x", {});
    ASSERT_FALSE(reply.has_value()) << c.url;
    const auto error = runtime_error_to_json(reply.error());
    EXPECT_EQ(error["code"], c.code) << c.url;
    if (!c.message.empty()) {
      EXPECT_EQ(error["message"], c.message) << c.url;
    }
    // Cases without an exact text still have to give some explanation.
    EXPECT_FALSE(error["message"].get<std::string>().empty()) << c.url;
  }
}

TEST(ExchangeWithRuntime, SendsOnlyTheListedHandshakeHeadersAndOneMaskedTextMessage) {
  RuntimeStub runtime;
  const json request = {{"b", 1}, {"a", "é"}, {"requestId", "r-1"}};
  // The path and the query have to reach the server unchanged as the request target.
  auto reply = exchange_with_runtime(runtime.ws_url() + "/socket?x=1", request, "r-1", {});
  ASSERT_TRUE(reply.has_value()) << runtime_error_to_json(reply.error());
  EXPECT_EQ((*reply)["type"], "runtime.reply");
  EXPECT_EQ((*reply)["payload"]["echo"], request);

  const auto handshakes = runtime.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, "/socket?x=1");
  // Used for lookups by name only. A map would merge repeated headers, so the count is taken from
  // the original list.
  std::map<std::string, std::string> headers(handshakes[0].headers.begin(),
                                             handshakes[0].headers.end());
  EXPECT_EQ(handshakes[0].headers.size(), 5u);
  EXPECT_EQ(headers["host"], "127.0.0.1:" + std::to_string(runtime.port()));
  EXPECT_EQ(headers["connection"], "Upgrade");
  EXPECT_EQ(headers["upgrade"], "websocket");
  EXPECT_EQ(headers["sec-websocket-version"], "13");
  EXPECT_EQ(headers["sec-websocket-key"].size(), 24u);  // base64 of 16 random bytes
  // The server side refuses unmasked client frames, so an arrived request was masked.
  ASSERT_EQ(runtime.requests().size(), 1u);
  EXPECT_EQ(runtime.requests()[0], request);
}

TEST(ExchangeWithRuntime, WaitsPastUnrelatedMessagesForTheMatchingReply) {
  // Each message before the reply misses one condition. The binary one even carries the right id,
  // so only its kind rules it out. Of the two texts with the matching id, the first has to be
  // returned.
  RuntimeStub runtime([](RuntimeSession& s, const json& request) {
    s.text(json{{"type", "event"}});                     // no requestId
    s.binary(R"({"requestId":"r-2","type":"binary"})");  // not a text message
    s.ping();
    s.text(json::array({1, 2}));         // not an object
    s.text(json{{"requestId", 7}});      // not a string
    s.text(json{{"requestId", "R-2"}});  // differs in case
    s.text(json{{"requestId", "r-2"}, {"type", "the reply"}});
    s.text(json{{"requestId", "r-2"}, {"type", "too late"}});
  });
  auto reply = exchange_with_runtime(runtime.ws_url(), request_with("r-2"), "r-2", {});
  ASSERT_TRUE(reply.has_value()) << runtime_error_to_json(reply.error());
  EXPECT_EQ((*reply)["type"], "the reply");
}

// JSON without the right id is skipped, but text that is not JSON ends the exchange. The matching
// reply sent right after it must not rescue the call.
TEST(ExchangeWithRuntime, FailsOnTheFirstTextThatIsNotJson) {
  RuntimeStub runtime([](RuntimeSession& s, const json&) {
    s.text(std::string("not json"));
    s.text(json{{"requestId", "r-3"}});
  });
  auto reply = exchange_with_runtime(runtime.ws_url(), request_with("r-3"), "r-3", {});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(runtime_error_to_json(reply.error())["code"], "runtime_response_invalid");
}

TEST(ExchangeWithRuntime, ReadTimeOutAndClosedConnectionAreReadFailures) {
  RuntimeStub silent([](RuntimeSession&, const json&) {});
  RelayTimeouts quick;
  // Only the wait for a reply is shortened; the other limits keep their defaults.
  quick.read = std::chrono::milliseconds(150);
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = exchange_with_runtime(silent.ws_url(), request_with("r"), "r", quick);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(runtime_error_to_json(timed_out.error())["code"], "runtime_response_read_failed");
  // The bound is loose to allow for slow machines. It only shows that the call ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // A runtime that closes without answering.
  RuntimeStub closing([](RuntimeSession& s, const json&) {
    // The unrelated text keeps the client waiting for a further message, so the close reaches it
    // in the middle of that wait.
    s.text(json{{"type", "bye"}});
    s.close();
  });
  auto closed = exchange_with_runtime(closing.ws_url(), request_with("r"), "r", {});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(runtime_error_to_json(closed.error())["code"], "runtime_response_read_failed");
}

TEST(ExchangeWithRuntime, CarriesMessagesLargerThanTheSocketBuffers) {
  // Megabytes each way: the send has to wait for the runtime to drain the socket, and the
  // reply arrives in many pieces.
  RuntimeStub runtime;
  json request = request_with("r-big");
  // The blob is 2'097'152 bytes, and the stub echoes it, so the reply is at least as large.
  request["blob"] = std::string(std::size_t{2} << 20, 'x');
  auto reply = exchange_with_runtime(runtime.ws_url(), request, "r-big", {});
  ASSERT_TRUE(reply.has_value()) << runtime_error_to_json(reply.error());
  EXPECT_EQ((*reply)["payload"]["echo"], request);
}

TEST(ExchangeWithRuntime, AMessageOverTheSizeLimitIsAReadFailure) {
  RuntimeStub runtime([](RuntimeSession& s, const json&) {
    // Valid JSON, unrelated to the request, one byte over the limit; the reply follows it.
    std::string huge(kMaxRuntimeMessageSize + 1, 'a');
    huge.front() = '"';
    huge.back() = '"';
    s.text(huge);
    s.text(json{{"requestId", "r-5"}});
  });
  auto reply = exchange_with_runtime(runtime.ws_url(), request_with("r-5"), "r-5", {});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(runtime_error_to_json(reply.error())["code"], "runtime_response_read_failed");
}

TEST(SendRuntimeRequest, GeneratesAMissingRequestIdAndRefusesBadPayloads) {
  RuntimeStub runtime;
  // The address is the only field set, and it is enough for sending a request.
  RuntimeConnectionDescriptor d;
  d.ws_url = runtime.ws_url();

  auto reply = send_runtime_request(d, json{{"type", "x"}}, {});
  ASSERT_TRUE(reply.has_value()) << runtime_error_to_json(reply.error());
  const auto sent = runtime.requests().at(0);
  // The call runs inside this process, so the id holds the test's own pid, followed by exactly 13
  // digits.
  const std::regex generated("native-host-" + std::to_string(::getpid()) + "-[0-9]{13}");
  EXPECT_TRUE(std::regex_match(sent["requestId"].get<std::string>(), generated)) << sent;
  EXPECT_EQ((*reply)["requestId"], sent["requestId"]);

  // A request id of null counts as provided and is refused; only a missing one is generated.
  struct Case {
    json payload;
    std::string message;
  } cases[] = {
      {json("text"), "Runtime request payload must be a JSON object."},
      {json::array({1}), "Runtime request payload must be a JSON object."},
      {json(nullptr), "Runtime request payload must be a JSON object."},
      {json{{"requestId", ""}}, "Runtime requestId must be a non-empty string when provided."},
      {json{{"requestId", 5}}, "Runtime requestId must be a non-empty string when provided."},
      {json{{"requestId", nullptr}}, "Runtime requestId must be a non-empty string when provided."},
  };
  // The descriptor still points to the running stub, so these requests would arrive if the payload
  // were not checked before sending.
  for (const auto& c : cases) {
    auto refused = send_runtime_request(d, c.payload, {});
    ASSERT_FALSE(refused.has_value()) << c.payload;
    EXPECT_EQ(runtime_error_to_json(refused.error()),
              (json{{"code", "runtime_request_invalid"}, {"message", c.message}}));
  }
  EXPECT_EQ(runtime.requests().size(), 1u);  // nothing more was sent
}

}  // namespace
}  // namespace quarvel::pellisor
