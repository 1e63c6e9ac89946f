// What only a POSIX system can show of the server: a listener that fails under it, and the
// close-on-exec flag of its sockets, both found among this process's descriptors.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "plugins/auth-server/tests/fixture.h"

namespace quarvel::auth_server::testing {
namespace {

// Makes the listening socket on `port` fail the way a broken listener does: its next accept
// reports an error, which ends the serving.
bool break_listener(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_in address{};
    size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET || ntohs(address.sin_port) != port)
      continue;
    return ::shutdown(fd, SHUT_RD) == 0;
  }
  return false;
}

// The close-on-exec flag of each of this process's sockets whose local port is `port`: the
// server's listener and the connections it accepted (a client's own end has another port).
std::vector<bool> closed_on_exec_at(std::uint16_t port) {
  std::vector<bool> flags;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET || ntohs(address.sin_port) != port)
      continue;
    const int fd_flags = ::fcntl(fd, F_GETFD);
    flags.push_back(fd_flags >= 0 && (fd_flags & FD_CLOEXEC) != 0);
  }
  return flags;
}

// The listener fails and the serving ends by itself: the plugin does not go on reporting the
// dead server's address, and the next start serves on a new port that children are told of.
TEST_F(AuthServerTest, AServerWhoseListenerFailedReadsAsStoppedAndStartsAgain) {
  build();
  const std::uint16_t first = port();
  ASSERT_TRUE(break_listener(first));
  ASSERT_TRUE(eventually([] { return Captured::global().count("has stopped") == 1; }));
  EXPECT_EQ(Captured::global().count("ERROR [AuthServer] The local callback server stopped "
                                     "unexpectedly: "),
            1u);
  EXPECT_EQ(port(), 0);
  EXPECT_EQ(call("get_auth_server_url"),
            shell::InvokeResult(std::unexpected(Json("Auth server is not running"))));

  Captured::global().clear();
  auto again = call("start_auth_server");
  ASSERT_TRUE(again) << again.error();
  const std::uint16_t second = port();
  ASSERT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(*again, Json(url(second) + "/auth/callback"));
  EXPECT_EQ(call("get_auth_server_url"), shell::InvokeResult(Json(url(second))));
  EXPECT_EQ(platform::get_env(kBaseUrlEnv), url(second));
  EXPECT_EQ(get(second, "/auth/profile").status, 401u);
  EXPECT_EQ(Captured::global().count("already running"), 0u);

  // A stop after the death and the restart stops the new server.
  EXPECT_EQ(call("stop_auth_server"), shell::InvokeResult(Json(nullptr)));
  EXPECT_TRUE(eventually([&] { return refused(second); }));
}

// A child that inherited the listener (the agent, a web engine's helper) would keep the port
// answering after a stop, or after this process is gone.
TEST_F(AuthServerTest, TheListenerAndItsConnectionsAreNotInheritedByChildren) {
  build();
  const auto p = port();
  RawClient client(p);
  ASSERT_TRUE(client.connected);
  client.send("GET /auth/profile HTTP/1.1\r\n");  // accepted, and held open by the server
  std::vector<bool> flags;
  ASSERT_TRUE(eventually([&] { return (flags = closed_on_exec_at(p)).size() >= 2; }));
  for (bool closed : flags) EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace quarvel::auth_server::testing
