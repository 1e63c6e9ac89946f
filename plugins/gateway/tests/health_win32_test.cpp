// What only Windows can show of the health probe: its socket is not inheritable.

#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include "plugins/gateway/src/health.h"
#include "plugins/gateway/tests/gateway_fixture.h"

namespace quarvel::gateway::testing {
namespace {

// Whether this process's socket whose local port is `port` is kept from children. A socket is
// a handle, and handle values are multiples of four: the one that getsockname accepts with
// that port is it.
std::optional<bool> socket_kept_from_children(std::uint16_t port) {
  for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
    sockaddr_in address{};
    int size = sizeof address;
    if (::getsockname(static_cast<SOCKET>(value), reinterpret_cast<sockaddr*>(&address), &size) !=
            0 ||
        address.sin_family != AF_INET || ::ntohs(address.sin_port) != port)
      continue;
    DWORD flags = 0;
    return ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0 &&
           (flags & HANDLE_FLAG_INHERIT) == 0;
  }
  return std::nullopt;
}

TEST_F(GatewayTest, TheProbesSocketIsNotInheritedByChildren) {
  std::optional<bool> kept;
  TcpStub stub([&](TcpStub::Socket& socket) {
    boost::system::error_code ec;
    kept = socket_kept_from_children(socket.remote_endpoint(ec).port());
    TcpStub::http("200 OK", R"({"ok":true})")(socket);
  });
  ASSERT_TRUE(probe_health(stub.port(), 1000ms).has_value());
  EXPECT_EQ(kept, true);
}

}  // namespace
}  // namespace quarvel::gateway::testing
