// What only a POSIX system can show of the health probe: its socket is closed on exec.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plugins/gateway/src/health.h"
#include "plugins/gateway/tests/gateway_fixture.h"

namespace quarvel::gateway::testing {
namespace {

// Whether this process's socket whose local port is `port` is closed on exec: its inode from
// the system's TCP table, then the descriptor that names it.
std::optional<bool> socket_closed_on_exec(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  std::getline(table, line);
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, skip;
    fields >> slot >> local;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    for (int i = 0; i < 7; ++i)
      fields >> skip;  // remote, state, queues, timer, retransmits, uid, timeout
    fields >> inode;
  }
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() != "socket:[" + inode + "]") continue;
    const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
  }
  return std::nullopt;
}

TEST_F(GatewayTest, TheProbesSocketIsNotInheritedByChildren) {
  std::optional<bool> closed_on_exec;
  TcpStub stub([&](TcpStub::Socket& socket) {
    boost::system::error_code ec;
    closed_on_exec = socket_closed_on_exec(socket.remote_endpoint(ec).port());
    TcpStub::http("200 OK", R"({"ok":true})")(socket);
  });
  ASSERT_TRUE(probe_health(stub.port(), 1000ms).has_value());
  EXPECT_EQ(closed_on_exec, true);
}

}  // namespace
}  // namespace quarvel::gateway::testing
