// The program as a user starts it, without a display, on every system the build runs its tests
// on (under Wine for Windows): it deploys its home, starts the bundled stand-in agent and reports
// the gateway running; a second start hands over to it and ends; Ctrl-C ends it, and with it its
// agent.

#include <nlohmann/json.hpp>

#include "tests/e2e/quarvel_process.h"

namespace quarvel::e2e {
namespace {

using HeadlessRunTest = QuarvelProcessTest;

// The process id a log line "<prefix><id>)" names, or 0.
std::int64_t logged_pid(const std::string& out, const std::string& prefix) {
  const auto at = out.find(prefix);
  if (at == std::string::npos) return 0;
  return std::stoll(out.substr(at + prefix.size()));
}

TEST_F(HeadlessRunTest, DeploysItsHomeRunsTheAgentHandsOverAndLeavesNoAgentAtItsStop) {
  const fs::path home = profile_dir() / ".quarvel";
  const std::string suffix(platform::executable_suffix());
  auto first = start_running({}, {kAgentOutlivesParent});
  ASSERT_FALSE(HasFailure());

  // Started, healthy, reported running: the gateway's own account of it.
  const std::string started =
      "[Gateway] Agent started successfully: port=" + std::to_string(agent_port_);
  ASSERT_TRUE(first->shows(started, 60s)) << first->stdout_text() << first->stderr_text();
  const std::string out = first->stdout_text();
  EXPECT_NE(out.find("Gateway state changed: Starting -> Running"), std::string::npos) << out;

  // The agent is the bundled stand-in, known by its own process id.
  KillAtEnd agent;
  agent.pid = logged_pid(out, "Agent process spawned: pid=Some(");
  ASSERT_GT(agent.pid, 0) << out;
  const auto agent_exe = platform::process_executable(static_cast<std::uint32_t>(agent.pid));
  ASSERT_TRUE(agent_exe.has_value()) << "the agent runs";
  EXPECT_EQ(agent_exe->filename(), "quarvel-agent" + suffix);

  // The home, deployed in the profile folder: the configuration tree, pellisor, and the
  // descriptor through which pellisor finds the agent, naming the same process.
  EXPECT_TRUE(fs::exists(home / "agent.toml")) << home;
  EXPECT_TRUE(fs::is_regular_file(home / "bin" / ("pellisor" + suffix)));
  const fs::path descriptor = home / "data" / "runtime" / "chrome" / "connection.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(descriptor); }));
  const auto named =
      nlohmann::json::parse(read_file(descriptor), nullptr, false).value("pid", std::int64_t{0});
  EXPECT_EQ(named, agent.pid);

  // A second start hands its arguments to the running one and ends.
  auto second = spawn("second", {"quarvel://open?from=second"});
  EXPECT_EQ(second->wait(60s), 0) << second->stdout_text() << second->stderr_text();
  EXPECT_EQ(second->stdout_text().find("Application bootstrap context"), std::string::npos);
  EXPECT_TRUE(first->shows("Deep link received url=quarvel://open?from=second"))
      << first->stdout_text();
  EXPECT_TRUE(process_running(agent.pid)) << "the hand-over left the agent alone";

  // Ctrl-C: a clean exit, with the agent stopped by the program itself (it would outlive it).
  ASSERT_TRUE(first->interrupt());
  EXPECT_EQ(first->wait(60s), 0) << first->stdout_text() << first->stderr_text();
  const std::string end = first->stdout_text();
  EXPECT_NE(end.find("[Gateway] Agent stopped: port=" + std::to_string(agent_port_)),
            std::string::npos)
      << end;
  EXPECT_NE(end.find("Application exiting; running final cleanup hooks"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !process_running(agent.pid); }, 10s))
      << "the agent was left behind";
}

// A run that ends without its say (a test that failed and killed it) cannot stop its agent: the
// stand-in then ends by itself once its parent has gone, so that nothing is left to the machine.
// Windows keeps an orphan's parent id, which the stand-in must not take for a live parent.
TEST_F(HeadlessRunTest, TheStandInAgentEndsWithAKilledProgram) {
  auto first = start_running();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(first->shows("[Gateway] Agent started successfully", 60s)) << first->stdout_text();
  KillAtEnd agent;
  agent.pid = logged_pid(first->stdout_text(), "Agent process spawned: pid=Some(");
  ASSERT_TRUE(process_running(agent.pid));

  ASSERT_FALSE(platform::testing::kill_process(static_cast<std::uint32_t>(first->pid)));
  EXPECT_TRUE(first->wait().has_value());
  EXPECT_EQ(first->stdout_text().find("[Gateway] Agent stopped"), std::string::npos)
      << "the program had no say";
  EXPECT_TRUE(eventually([&] { return !process_running(agent.pid); }, 10s))
      << "the agent outlived its parent";
}

}  // namespace
}  // namespace quarvel::e2e
