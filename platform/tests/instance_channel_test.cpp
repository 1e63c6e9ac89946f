// The instance channel against whichever system the build is for: a message reaches the
// running instance and is acknowledged, and the lock admits one holder.

#include "platform/instance_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"

namespace quarvel::platform {
namespace {

using namespace std::chrono_literals;

class InstanceChannel : public ::testing::Test {
 protected:
  std::string endpoint(std::string_view name) const {
    return instance_endpoint(dir_.path().string(), name);
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  InstanceListener::OnMessage recorder(bool acknowledge) {
    return [this, acknowledge](std::string message) {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(message));
      return acknowledge;
    };
  }

  common::testing::TempDir dir_{"qv-inst"};
  std::mutex mutex_;
  std::vector<std::string> received_;
};

TEST_F(InstanceChannel, AMessageReachesTheRunningInstanceOnceItListens) {
  const auto at = endpoint("app.sock");
  EXPECT_EQ(hand_over(at, "nobody there", 500ms), Handover::no_primary);

  auto listener = InstanceListener::start(at, 1 << 20, recorder(true));
  ASSERT_TRUE(listener) << listener.error().text;
  EXPECT_EQ(hand_over(at, R"({"args":["a"]})", 5s), Handover::done);
  EXPECT_EQ(hand_over(at, "second", 5s), Handover::done);
  EXPECT_EQ(received(), (std::vector<std::string>{R"({"args":["a"]})", "second"}));

  // Once the listener has gone, nothing is there any more.
  listener->reset();
  EXPECT_EQ(hand_over(at, "after", 500ms), Handover::no_primary);
}

TEST_F(InstanceChannel, AMessageTheInstanceDoesNotTakeIsUnanswered) {
  const auto at = endpoint("refusing.sock");
  auto listener = InstanceListener::start(at, 64, recorder(false));
  ASSERT_TRUE(listener) << listener.error().text;
  EXPECT_EQ(hand_over(at, "not taken", 5s), Handover::unanswered);
  // Past the size limit the message is not even handed on.
  EXPECT_EQ(hand_over(at, std::string(4096, 'x'), 5s), Handover::unanswered);
  EXPECT_EQ(received(), std::vector<std::string>{"not taken"});
}

TEST_F(InstanceChannel, TheLockHasOneHolderAtATime) {
  const auto at = endpoint("locked.sock");
  auto first = InstanceLock::try_take(at);
  ASSERT_TRUE(first);
  // Another thread stands for another start (a holder may take its own lock again on Windows).
  auto other = [&] {
    return std::async(std::launch::async, [&] { return InstanceLock::try_take(at).has_value(); })
        .get();
  };
  EXPECT_FALSE(other());
  first.reset();
  EXPECT_TRUE(other());
}

}  // namespace
}  // namespace quarvel::platform
