// What only Windows can show of the server: its listener and the connections it accepted are
// not inheritable, found among this process's handles.

#include <windows.h>
#include <winsock2.h>

#include "plugins/auth-server/tests/fixture.h"

namespace quarvel::auth_server::testing {
namespace {

// Whether each of this process's sockets whose local port is `port` is kept from children: the
// server's listener and the connections it accepted (a client's own end has another port). A
// socket is a handle, and handle values are multiples of four: the ones getsockname accepts
// with that port are they.
std::vector<bool> kept_from_children_at(std::uint16_t port) {
  std::vector<bool> kept;
  for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
    sockaddr_in address{};
    int size = sizeof address;
    if (::getsockname(static_cast<SOCKET>(value), reinterpret_cast<sockaddr*>(&address), &size) !=
            0 ||
        address.sin_family != AF_INET || ::ntohs(address.sin_port) != port)
      continue;
    DWORD flags = 0;
    kept.push_back(::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0 &&
                   (flags & HANDLE_FLAG_INHERIT) == 0);
  }
  return kept;
}

// A child that inherited the listener (the agent, a web engine's helper) would keep the port
// answering after a stop, or after this process is gone.
TEST_F(AuthServerTest, TheListenerAndItsConnectionsAreNotInheritable) {
  build();
  const auto p = port();
  RawClient client(p);
  ASSERT_TRUE(client.connected);
  client.send("GET /auth/profile HTTP/1.1\r\n");  // accepted, and held open by the server
  std::vector<bool> kept;
  ASSERT_TRUE(eventually([&] { return (kept = kept_from_children_at(p)).size() >= 2; }));
  for (bool k : kept) EXPECT_TRUE(k);
  // The client's end, a socket made the same way that nobody kept from children, is told
  // apart: the check sees the flag.
  EXPECT_EQ(kept_from_children_at(client.socket.local_endpoint().port()), std::vector<bool>{false});
}

}  // namespace
}  // namespace quarvel::auth_server::testing
