// The login manager's sleep inhibitor against a stand-in login manager on a private bus.

#include <gtest/gtest.h>

#include "platform/posix/logind_inhibitor.h"
#include "platform/testing/logind_stand_in.h"

namespace quarvel::platform::posix {
namespace {

using platform::testing::LogindStandIn;
using platform::testing::PrivateBus;

LogindOptions options_for(const PrivateBus& bus) {
  return {bus.address(), "Quarvel", "Power Save Blocker", std::chrono::seconds(5)};
}

TEST(LogindInhibitor, HoldsTheInhibitorUntilReleased) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.problem();
  LogindStandIn logind(bus.address());
  ASSERT_TRUE(logind.ok());
  auto requests = logind_power_requests(options_for(bus));

  auto first = requests->acquire();
  ASSERT_TRUE(first.has_value());
  auto second = requests->acquire();
  ASSERT_TRUE(second.has_value());
  // Each acquire takes an inhibitor of its own, so the count goes 2, 1, 0 as the two are released
  // one by one.
  EXPECT_EQ(logind.held(2), 2);
  ASSERT_EQ(logind.calls().size(), 2u);
  const auto call = logind.calls()[0];
  EXPECT_EQ(call.what, "sleep");
  EXPECT_EQ(call.who, "Quarvel");
  EXPECT_EQ(call.why, "Power Save Blocker");
  EXPECT_EQ(call.mode, "block");

  EXPECT_TRUE(requests->release(*first));
  EXPECT_EQ(logind.held(1), 1);
  EXPECT_TRUE(requests->release(*second));
  EXPECT_EQ(logind.held(0), 0);
}

TEST(LogindInhibitor, ARefusalFailsTheSetAndNoBusFailsTheCreation) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.problem();
  {
    LogindStandIn refusing(bus.address(), /*refuse=*/true);
    ASSERT_TRUE(refusing.ok());
    // The bus was reached and only the request was turned down, hence set and not create.
    EXPECT_EQ(logind_power_requests(options_for(bus))->acquire(),
              std::unexpected(PowerRequestFailure::set));
  }
  // Nobody owns the login manager's name any more.
  EXPECT_EQ(logind_power_requests(options_for(bus))->acquire(),
            std::unexpected(PowerRequestFailure::set));
  auto no_bus = options_for(bus);
  no_bus.bus_address = "unix:path=/nonexistent/quarvel-test-bus";
  // Even with no socket at that path an object is returned; the failed connection is reported by
  // acquire, as create.
  EXPECT_EQ(logind_power_requests(no_bus)->acquire(), std::unexpected(PowerRequestFailure::create));
}

}  // namespace
}  // namespace quarvel::platform::posix
