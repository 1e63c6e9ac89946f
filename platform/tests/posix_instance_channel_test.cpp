// The POSIX instance channel against peers that speak the socket directly.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "platform/instance_channel.h"

namespace quarvel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A same-user peer that sends a byte every 20 ms and never ends its message: each read finds
// data long before any per-read time-out, so only a deadline for the whole message stops it.
// The running instance must drop it and go on to serve the next start.
TEST(PosixInstanceChannel, APeerDribblingItsMessageIsDroppedAtTheDeadline) {
  common::testing::TempDir dir("qv-inst-slow");
  const std::string at = instance_endpoint(dir.path().string(), "slow.sock");
  std::mutex mutex;
  std::vector<std::string> received;
  auto listener = InstanceListener::start(
      at, 1 << 20,
      [&](std::string message) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(message));
        return true;
      },
      300ms);
  ASSERT_TRUE(listener) << listener.error().text;

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, at.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::atomic<bool> dropped{false};
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    // The peer learns it was dropped when a send fails on the closed connection.
    while (!stop) {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
        dropped = true;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(50ms);  // the dribbler is the one being served

  const auto asked = Clock::now();
  const Handover handed = hand_over(at, "next start", 5s);
  const auto waited = Clock::now() - asked;
  // The dribbler finds out at its next send.
  for (const auto until = Clock::now() + 2s; !dropped && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  stop = true;
  dribbler.join();
  ::close(fd);

  EXPECT_EQ(handed, Handover::done);
  EXPECT_LT(waited, 3s) << "the next start waited for the dribbling peer";
  EXPECT_TRUE(dropped);
  std::lock_guard lock(mutex);
  EXPECT_EQ(received, std::vector<std::string>{"next start"});
}

}  // namespace
}  // namespace quarvel::platform
