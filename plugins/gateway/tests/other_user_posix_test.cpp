// Two users of one machine run the same agent: neither gateway adopts, signals or stops the
// other user's agent, and a port that the other user's agent holds is taken as a stranger's.

#include <gtest/gtest.h>
#include <unistd.h>

#include "plugins/gateway/src/health.h"
#include "plugins/gateway/src/supervisor.h"
#include "plugins/gateway/tests/gateway_fixture.h"

namespace quarvel::gateway::testing {
namespace {

class OtherUserTest : public GatewayTest {
 protected:
  // The stand-in agent run by the unprivileged user "nobody" on `port`, from a copy that user
  // can reach. Answers its process id.
  std::uint32_t start_other_users_agent(std::uint16_t port) {
    const fs::path theirs = root_ / "theirs";
    fs::create_directories(theirs);
    fs::copy_file(QUARVEL_AGENT_STANDIN, theirs / "quarvel-agent");
    const auto reachable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(root_, reachable);
    fs::permissions(theirs, reachable);
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/setpriv";
    spec.args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                 (theirs / "quarvel-agent").string()};
    spec.working_dir = theirs;
    spec.environment = {{"QUARVEL_WS_PORT", std::to_string(port)}};
    spec.pipe_output = false;
    auto child = platform::ChildProcess::spawn(spec);
    if (!child) throw std::runtime_error(child.error().message());
    outside_.push_back(std::move(*child));
    return *outside_.back().id();
  }

  void SetUp() override {
    GatewayTest::SetUp();
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
      GTEST_SKIP() << "starting another user's agent needs root and setpriv";
  }
};

TEST_F(OtherUserTest, TheirAgentIsNeitherAdoptedNorStoppedAndTheStartMovesOn) {
  const auto theirs = start_other_users_agent(port_);
  // Its parent is this process, so the port choice alone would have reused it as our own.
  ASSERT_TRUE(eventually([&] { return probe_health(port_, 500ms).has_value(); }));
  auto& manager = make_manager();

  // A stop with nothing of ours tracked finds a healthy agent on our port: not ours to adopt,
  // ask to exit or signal; nor is the exit request of the final clean-up sent to it.
  stop(manager);
  final_cleanup(manager);
  EXPECT_EQ(manager.tracked_pid.load(), 0u);
  EXPECT_TRUE(capture_->has(kProcessTarget,
                            "Refusing to adopt another user's process: "
                            "reason=stop-health, pid=" +
                                std::to_string(theirs)));
  EXPECT_TRUE(capture_->has(kManagerTarget, "HTTP exit request skipped"));
  EXPECT_TRUE(capture_->has(kManagerTarget, "Synchronous HTTP exit request skipped"));

  // The supervisor does not take it for ours: it starts our own agent on the next free port.
  manager.wanted.store(true);
  set_status(manager, GatewayStatus::running);
  supervisor_tick(manager);
  EXPECT_FALSE(capture_->has(kProcessTarget, "reason=supervisor-health"));
  EXPECT_TRUE(capture_->has(kManagerTarget,
                            "Gateway port is held by another user's process; switching startup "
                            "port: previous_port=" +
                                std::to_string(port_)));
  EXPECT_EQ(manager.read_status(), GatewayStatus::running);
  EXPECT_NE(manager.read_port(), port_);
  EXPECT_NE(manager.tracked_pid.load(), theirs);
  EXPECT_TRUE(manager.child.has_value());

  EXPECT_TRUE(running(theirs));
  EXPECT_TRUE(probe_health(port_, 500ms).has_value());
}

}  // namespace
}  // namespace quarvel::gateway::testing
