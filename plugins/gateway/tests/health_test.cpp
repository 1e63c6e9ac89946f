// The health answer's reader, the port choice and the probe against real loopback servers.

#include "plugins/gateway/src/health.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "common/http_status.h"
#include "plugins/gateway/tests/gateway_fixture.h"

namespace quarvel::gateway::testing {
namespace {

// Checks the health code at three levels: bodies handed straight to parse_agent_health, the port
// search against a listener bound on loopback, and probe_health against a TcpStub that serves a
// canned answer. The tables pair an input with its expected outcome, and the probe's loop clears
// capture_ first, so the log lines it counts belong to one case. The last two tests join these
// parts: resolve_startup_port gets a manager whose port is held or free, and both its answer and
// the log must show whether the port moved.
struct HealthCase {
  const char* body;
  bool readable;
  bool ok = false;
  // Empty means that named_pid() must be empty too, which covers a missing process, a null one and
  // one whose id is 0.
  std::optional<std::uint32_t> pid = std::nullopt;
  std::optional<std::uint32_t> ppid = std::nullopt;
};

TEST(AgentHealthTest, ReadsObjectsAndArraysStrictly) {
  const HealthCase cases[] = {
      {R"({"ok":true})", true, true},
      {R"({"ok":true,"service":"agent","process":{"id":12,"ppid":7},"extra":[1]})", true, true, 12,
       7},
      {R"({"ok":true,"process":{"id":0}})", true, true},  // names no process
      {R"({"ok":false,"service":null,"process":null})", true, false},
      {R"([true,"agent",[12,7]])", true, true, 12, 7},
      {R"([true,null,{"id":4294967295,"ppid":null}])", true, true, 4294967295u},
      {R"({"ok":true,"ok":true})", false},                    // repeated member
      {R"({"ok":true,"process":{"ppid":7}})", false},         // no id
      {R"({"service":"agent"})", false},                      // no ok
      {R"({"ok":"true"})", false},                            // wrong type
      {R"({"ok":true,"service":5})", false},                  // wrong type
      {R"({"ok":true,"process":{"id":4294967296}})", false},  // out of range
      {R"({"ok":true,"process":{"id":-1}})", false},          // negative
      {R"({"ok":true,"process":{"id":1.5}})", false},         // not an integer
      {R"([true,"agent"])", false},                           // short array
      {R"({"ok":true} trailing)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto health = parse_agent_health(c.body);
    ASSERT_EQ(health.has_value(), c.readable) << (health ? "" : health.error());
    // A refused body must come with a reason; the other expectations of its row are not looked at.
    if (!health) {
      EXPECT_FALSE(health.error().empty());
      continue;
    }
    EXPECT_EQ(health->ok, c.ok);
    EXPECT_EQ(health->named_pid(), c.pid);
    // The parent is compared just for rows that expect a process, since it has no meaning without
    // one.
    if (c.pid) {
      EXPECT_EQ(health->named_ppid(), c.ppid);
    }
  }
}

TEST(AgentHealthTest, StatusLinesCarryTheStandardReasonPhrase) {
  EXPECT_EQ(common::status_text(200), "200 OK");
  EXPECT_EQ(common::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(common::status_text(500), "500 Internal Server Error");
}

TEST(PortTest, BindTestAndUpwardSearch) {
  namespace net = boost::asio;
  net::io_context ioc;
  // Port 0 lets the system pick a port, and the acceptor keeps it bound until the test ends.
  net::ip::tcp::acceptor held(ioc, {net::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = held.local_endpoint().port();
  EXPECT_FALSE(is_port_free(port));
  auto next = find_free_port_near(port);
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, port);
  // The search stays within 100 ports above the start: from a held 40000 the answer must lie in
  // 40001 to 40100.
  EXPECT_LE(*next, port + 100);
  EXPECT_FALSE(find_free_port_near(65535).has_value());  // never wraps to low ports
}

TEST_F(GatewayTest, ProbeTellsEachOutcomeApartInTheLog) {
  struct Case {
    std::string status;
    std::string body;
    bool healthy;
    const char* logged;
  };
  // With its brackets this body is 5002 bytes, well over the KiB that may be logged, so the last
  // row shows the cut.
  const std::string huge(5000, 'x');
  const Case cases[] = {
      {"200 OK", R"({"ok":true})", true, "Agent health endpoint is healthy"},
      {"503 Service Unavailable", "{}", false, "status=503 Service Unavailable"},
      {"200 OK", R"({"ok":false,"service":"x"})", false, "reported ok=false"},
      {"200 OK", R"({"ok":true,"process":{"ppid":3}})", false, "Failed to parse agent health"},
      {"200 OK", "[" + huge + "]", false, "Failed to parse agent health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    capture_->clear();
    TcpStub stub(TcpStub::http(c.status, c.body));
    EXPECT_EQ(probe_health(stub.port(), 1000ms).has_value(), c.healthy);
    auto lines = capture_->matching(kManagerTarget, c.logged);
    ASSERT_EQ(lines.size(), 1u);
    // An unreadable body is logged, but never more than its first KiB.
    EXPECT_LT(lines[0].size(), 1024u + 300u);
  }
  capture_->clear();
  // With nothing listening there is neither status nor body to judge, so the failure is logged as
  // a failed request.
  EXPECT_FALSE(probe_health(testing::unused_port(), 1000ms).has_value());
  EXPECT_TRUE(capture_->has(kManagerTarget, "Agent health request failed"));
}

TEST_F(GatewayTest, AnOccupiedSilentPortMovesTheStartToTheNextFreeOne) {
  // A listener that accepts and never answers holds the configured port.
  TcpStub silent([](TcpStub::Socket& socket) { TcpStub::read_head(socket); });
  auto o = options();
  o.port = silent.port();
  // Limits the wait for a listener that gives no answer to 100 ms.
  o.timings.health_timeout = 100ms;
  auto& manager = make_manager(o);
  auto chosen = resolve_startup_port(manager);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_NE(*chosen, silent.port());
  // The new port must reach the manager and its snapshot as well as the return value, or readers
  // of either would still be sent to the silent listener.
  EXPECT_EQ(manager.read_port(), *chosen);
  EXPECT_EQ(snapshot(manager).port, *chosen);
  EXPECT_TRUE(capture_->has(
      kManagerTarget, "switching startup port: previous_port=" + std::to_string(silent.port()) +
                          ", next_port=" + std::to_string(*chosen)));
}

TEST_F(GatewayTest, AFreePortIsKeptWithoutAWarning) {
  auto& manager = make_manager();
  auto chosen = resolve_startup_port(manager);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, port_);
  EXPECT_FALSE(capture_->has(kManagerTarget, "switching startup port"));
}

}  // namespace
}  // namespace quarvel::gateway::testing
