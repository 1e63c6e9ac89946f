// Keep-awake: the slot's states and the log lines, over a recording power-request interface,
// and the real inhibitor against a stand-in login manager on a private bus.

#include "plugins/misc/src/power_sleep.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/testing/captured_log.h"
#include "platform/posix/logind_inhibitor.h"
#include "platform/testing/logind_stand_in.h"

namespace quarvel::misc {
namespace {

using platform::PowerRequestFailure;

// Records every call; each step of the script decides how the next acquire ends.
struct ScriptedRequests : platform::PowerRequests {
  std::vector<std::string> calls;
  std::vector<std::expected<std::uintptr_t, PowerRequestFailure>> acquires;
  bool release_ok = true;
  std::expected<std::uintptr_t, PowerRequestFailure> acquire() override {
    auto next =
        acquires.empty() ? std::expected<std::uintptr_t, PowerRequestFailure>(7) : acquires.front();
    if (!acquires.empty()) acquires.erase(acquires.begin());
    calls.push_back("acquire");
    return next;
  }
  bool release(std::uintptr_t handle) override {
    calls.push_back("release " + std::to_string(handle));
    return release_ok;
  }
};

std::vector<std::string> messages(log::testing::CapturedLog* capture) {
  std::vector<std::string> out;
  if (!capture) return out;
  for (const auto& r : capture->take_records("quarvel_misc::power_sleep"))
    out.push_back(r.message + " " + log::testing::field_of(r, "error").value_or(""));
  return out;
}

TEST(KeepAwake, WalksTheSlotsStateTable) {
  auto capture = log::testing::CapturedLog::global();
  auto requests = std::make_shared<ScriptedRequests>();
  requests->acquires = {1, 2};
  PowerSleepState slot;

  EXPECT_TRUE(set_prevent_system_sleep(slot, false, requests).has_value());
  EXPECT_TRUE(requests->calls.empty());  // nothing held: no system call at all

  EXPECT_TRUE(set_prevent_system_sleep(slot, true, requests).has_value());
  EXPECT_TRUE(set_prevent_system_sleep(slot, true, requests).has_value());
  ASSERT_TRUE(slot.held.has_value());
  EXPECT_EQ(slot.held->handle, 2u);
  // The first request was cleared before the second was made.
  EXPECT_EQ(requests->calls, (std::vector<std::string>{"acquire", "release 1", "acquire"}));

  EXPECT_TRUE(set_prevent_system_sleep(slot, false, requests).has_value());
  EXPECT_FALSE(slot.held.has_value());
  EXPECT_EQ(requests->calls.back(), "release 2");
  EXPECT_TRUE(messages(capture.get()).empty());
}

TEST(KeepAwake, FailuresAnswerThePartsTextsAndLeaveTheSlotEmpty) {
  auto capture = log::testing::CapturedLog::global();
  messages(capture.get());
  auto requests = std::make_shared<ScriptedRequests>();
  requests->acquires = {std::unexpected(PowerRequestFailure::create), 5,
                        std::unexpected(PowerRequestFailure::set)};
  PowerSleepState slot;

  EXPECT_EQ(set_prevent_system_sleep(slot, true, requests),
            std::unexpected(std::string("Could not create a PowerRequest")));
  EXPECT_FALSE(slot.held.has_value());
  EXPECT_TRUE(set_prevent_system_sleep(slot, true, requests).has_value());
  requests->release_ok = false;
  EXPECT_EQ(set_prevent_system_sleep(slot, true, requests),
            std::unexpected(
                std::string("Could not prevent power save mode for option POWER_REQUEST_TYPE(1)")));
  EXPECT_FALSE(slot.held.has_value());
  requests->calls.clear();
  EXPECT_TRUE(set_prevent_system_sleep(slot, false, requests).has_value());
  EXPECT_TRUE(requests->calls.empty());

  if (capture) {
    EXPECT_EQ(messages(capture.get()),
              (std::vector<std::string>{
                  "nosleep_start_prevent_user_idle_system_sleep_failed Could not create a "
                  "PowerRequest",
                  "clear_previous_power_sleep_block_failed Could not clear power save mode for "
                  "option POWER_REQUEST_TYPE(1)",
                  "nosleep_start_prevent_user_idle_system_sleep_failed Could not prevent power "
                  "save mode for option POWER_REQUEST_TYPE(1)"}));
  }
}

TEST(KeepAwake, HoldsALoginManagerInhibitorWhileEnabled) {
  platform::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.problem();
  platform::testing::LogindStandIn logind(bus.address());
  ASSERT_TRUE(logind.ok());
  std::shared_ptr<platform::PowerRequests> requests = platform::posix::logind_power_requests(
      {bus.address(), "Quarvel", "Power Save Blocker", std::chrono::seconds(5)});
  PowerSleepState slot;

  ASSERT_TRUE(set_prevent_system_sleep(slot, true, requests).has_value());
  EXPECT_EQ(logind.held(1), 1);
  ASSERT_TRUE(set_prevent_system_sleep(slot, true, requests).has_value());
  EXPECT_EQ(logind.held(1), 1);
  EXPECT_EQ(logind.calls().size(), 2u);
  ASSERT_TRUE(set_prevent_system_sleep(slot, false, requests).has_value());
  EXPECT_EQ(logind.held(0), 0);
}

}  // namespace
}  // namespace quarvel::misc
