// The supervisor's decisions, one tick at a time, against the stand-in agent.

#include "plugins/gateway/src/supervisor.h"

#include <gtest/gtest.h>

#include "plugins/gateway/src/health.h"
#include "plugins/gateway/tests/gateway_fixture.h"

namespace quarvel::gateway::testing {
namespace {

class SupervisorTest : public GatewayTest {
 protected:
  // The managed child has ended and a poll would see it.
  void crash(GatewayManager& manager) {
    // The pid is copied first, and the manager is left untouched: it still holds the handle and
    // the pid of a dead process, which is the state a tick has to discover.
    const auto pid = manager.tracked_pid.load();
    // A result that tests as true means that the kill failed.
    ASSERT_FALSE(platform::testing::kill_process(pid));
    ASSERT_TRUE(eventually([&] { return !running(pid); }));
  }
};

TEST_F(SupervisorTest, AnAgentThatDiedIsRestarted) {
  auto& manager = make_manager();
  ASSERT_TRUE(start(manager).has_value());
  const auto first = manager.tracked_pid.load();
  crash(manager);
  // One tick does all of it: it notices the exit, clears the old pid (hence tracked_pid=None in
  // the log), launches a new agent and waits for it to be healthy.
  supervisor_tick(manager);
  EXPECT_TRUE(capture_->has(kProcessTarget,
                            "Agent stopped unexpectedly while background agent supervisor"));
  EXPECT_TRUE(capture_->has(
      kManagerTarget, "Supervisor restarting agent: attempt=1/10, port=" + std::to_string(port_) +
                          ", reason=Agent stopped unexpectedly, "
                          "tracked_pid=None"));
  EXPECT_TRUE(
      capture_->has(kManagerTarget, "Supervisor restarted agent successfully: attempt=1/10"));
  EXPECT_EQ(manager.read_status(), GatewayStatus::running);
  EXPECT_NE(manager.tracked_pid.load(), first);
  // The attempt was counted as 1/10, but success sets the counter back, so the limit applies to
  // failures in a row and not to the lifetime of the app.
  EXPECT_EQ(manager.restart_attempts.load(), 0u);
}

TEST_F(SupervisorTest, TheEleventhDetectionGivesUp) {
  auto& manager = make_manager();
  // No start has run here, so the wish for a running agent is set by hand.
  manager.wanted.store(true);
  manager.restart_attempts.store(10);
  supervisor_tick(manager);  // no child, nothing on the port, nothing tracked
  const std::string text =
      "Agent stopped unexpectedly and automatic restart attempts were exhausted (10/10)";
  EXPECT_EQ(manager.read_error(), text);
  EXPECT_EQ(manager.read_status(), GatewayStatus::error);
  // Giving up also withdraws the wish, so later ticks do not repeat the error or try again.
  EXPECT_FALSE(manager.wanted.load());
  // The counter stays at 10, as no eleventh attempt was made.
  EXPECT_EQ(manager.restart_attempts.load(), 10u);
  EXPECT_TRUE(capture_->has(kManagerTarget, text));
}

TEST_F(SupervisorTest, AFailedRestartRecordsItsErrorAndCounts) {
  fs::remove(agent_path());
  auto& manager = make_manager();
  manager.wanted.store(true);
  supervisor_tick(manager);
  EXPECT_TRUE(capture_->has(kManagerTarget,
                            "reason=Agent health check failed and no runtime "
                            "process is tracked"));
  EXPECT_TRUE(capture_->has(kManagerTarget,
                            "Supervisor restart attempt failed: attempt=1/10, error=Missing "
                            "bundled binary: resources/agent/" +
                                exe("quarvel-agent")));
  EXPECT_EQ(manager.read_status(), GatewayStatus::error);
  // A failed restart keeps its count, so the next tick would make attempt 2/10.
  EXPECT_EQ(manager.restart_attempts.load(), 1u);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"error"}));  // Starting -> Error, once
}

TEST_F(SupervisorTest, ABusyLockOrAStoppedGatewaySkipsTheTick) {
  auto& manager = make_manager();
  manager.wanted.store(true);
  {
    // The tick runs on the thread that holds the lock, so it may only try the lock; waiting for it
    // would hang here, and in the app would queue a restart behind a stop.
    std::lock_guard busy(manager.lifecycle);
    supervisor_tick(manager);
  }
  EXPECT_TRUE(capture_->has(kManagerTarget,
                            "Supervisor skipped because a gateway lifecycle "
                            "operation is in progress"));
  // The wish is still set, so the stopped status alone must make the tick do nothing.
  set_status(manager, GatewayStatus::stopped);
  // The log is cleared after the status change, so that whatever that step logged is not taken for
  // output of the tick.
  capture_->clear();
  supervisor_tick(manager);
  EXPECT_TRUE(capture_->records().empty());
}

TEST_F(SupervisorTest, AHungChildIsKeptAndWarnedAboutEveryTick) {
  auto& manager = start_unhealthy_agent();
  const auto pid = manager.tracked_pid.load();
  // The start has already failed, so the status is Error, yet a live child is not restarted: it
  // may be busy and recover. The warning comes with both ticks.
  supervisor_tick(manager);
  supervisor_tick(manager);
  EXPECT_EQ(
      capture_
          ->matching(kManagerTarget,
                     "Supervisor health check missed but managed child is still alive; keep "
                     "process running: port=" +
                         std::to_string(port_) + ", pid=" + std::to_string(pid) + ", status=Error")
          .size(),
      2u);
  EXPECT_FALSE(capture_->has(kManagerTarget, "Supervisor restarting agent"));
  EXPECT_TRUE(running(pid));
}

TEST_F(SupervisorTest, AHealthyAnswerNamingAnotherProcessKeepsTheChild) {
  // The answer is healthy but names pid 4242, which is not the launched process. The handle is
  // trusted over the answer, so a stop still reaches the real child.
  knobs({{"report_pid", 4242}});
  auto& manager = make_manager();
  ASSERT_TRUE(start(manager).has_value());
  const auto pid = manager.tracked_pid.load();
  // The counter starts at 3 to show that a healthy tick clears it even when the pids disagree.
  manager.restart_attempts.store(3);
  supervisor_tick(manager);
  EXPECT_TRUE(capture_->has(kManagerTarget, "keeping managed child as source of truth: child_pid=" +
                                                std::to_string(pid) + ", health_pid=4242"));
  EXPECT_EQ(manager.tracked_pid.load(), pid);
  EXPECT_EQ(manager.restart_attempts.load(), 0u);
}

TEST_F(SupervisorTest, AnAgentHealthyAfterItsStartGaveUpIsReportedRunning) {
  knobs({{"healthy_after_ms", 1500}});
  auto o = options();
  // Two probes are over long before the 1500 ms have passed, so the start gives up on an agent
  // that is only slow.
  o.timings.health_attempts = 2;
  auto& manager = make_manager(o);
  ASSERT_FALSE(start(manager).has_value());
  EXPECT_EQ(manager.read_status(), GatewayStatus::error);
  ASSERT_TRUE(eventually([&] { return probe_health(port_, 500ms).has_value(); }));
  supervisor_tick(manager);
  EXPECT_EQ(manager.read_status(), GatewayStatus::running);
  EXPECT_FALSE(manager.read_error().has_value());
  // The agent needed 1.5 seconds to become healthy, so an uptime counted from its launch would be
  // at least 1. It reads 0 because the count begins when the agent is reported running.
  EXPECT_EQ(snapshot(manager).uptime_secs, 0u);
}

TEST_F(SupervisorTest, ALiveAdoptedRuntimeIsKeptAndAGoneOneReplaced) {
  // The bystander answers no health request. A tracked pid without a child handle stands for a
  // runtime that was adopted, and only its being alive keeps it.
  auto& adopted = start_bystander();
  auto& manager = make_manager();
  manager.wanted.store(true);
  set_status(manager, GatewayStatus::running);
  manager.tracked_pid.store(*adopted.id());
  supervisor_tick(manager);
  supervisor_tick(manager);
  // Two ticks give one message, unlike the hung child, which is warned about on each tick.
  EXPECT_EQ(capture_->matching(kManagerTarget, "live adopted external runtime").size(), 1u);
  EXPECT_EQ(manager.read_status(), GatewayStatus::running);

  ASSERT_FALSE(platform::testing::kill_process(*adopted.id()));
  // Waiting collects the ended process; until then a POSIX system keeps its pid, and it could
  // still pass for alive.
  ASSERT_TRUE(adopted.wait().has_value());
  supervisor_tick(manager);
  EXPECT_TRUE(capture_->has(
      kManagerTarget, "reason=Agent health check failed after tracked external runtime exited"));
  EXPECT_EQ(manager.read_status(), GatewayStatus::running);  // a new agent was launched
  // The replacement was launched by the manager itself, so from here on there is a handle and not
  // just a pid.
  ASSERT_TRUE(manager.child.has_value());
}

TEST_F(SupervisorTest, TheRunningSupervisorRestartsAndEndsWithTheExit) {
  auto& manager = make_manager();
  ASSERT_TRUE(start(manager).has_value());
  start_supervisor(app_->handle(), 20ms);
  const auto first = manager.tracked_pid.load();
  crash(manager);
  // The status still says running until a tick notices the crash, so it proves nothing alone. The
  // pid must also have changed, and must not be the 0 that stands between the two agents.
  ASSERT_TRUE(eventually([&] {
    return manager.read_status() == GatewayStatus::running && manager.tracked_pid.load() != first &&
           manager.tracked_pid.load() != 0;
  }));
  // A stopped agent is no longer wanted: it is never brought back.
  stop(manager);
  // This leaves time for about ten ticks at 20 ms, enough for an unwanted restart to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(manager.read_status(), GatewayStatus::stopped);
  // The flag tells the background supervisor to end, so it does not go on ticking after the test.
  manager.exit_flag->set();
}

}  // namespace
}  // namespace quarvel::gateway::testing
