// The whole chain with real processes: quarvel prepares its home and deploys pellisor, starts the
// stand-in agent, which writes its connection descriptor; the deployed pellisor, started as a
// browser starts it, finds the agent, reports it connected and relays a request. An interrupt
// ends quarvel and leaves no agent behind.

#include <nlohmann/json.hpp>

#include "pellisor/tests/support/host_process.h"
#include "tests/e2e/quarvel_process.h"

namespace quarvel::e2e {
namespace {

using nlohmann::json;

using AgentChainTest = QuarvelProcessTest;

TEST_F(AgentChainTest, QuarvelStartsTheAgentAndTheDeployedHostReachesIt) {
  auto quarvel = spawn("quarvel", {}, {kAgentOutlivesParent});
  const fs::path home = profile_dir() / ".quarvel";
  const fs::path pellisor =
      home / "bin" / ("pellisor" + std::string(platform::executable_suffix()));
  const fs::path descriptor = home / "data" / "runtime" / "chrome" / "connection.json";
  ASSERT_TRUE(quarvel->shows("[Gateway] Agent started successfully", 30s))
      << quarvel->stdout_text();
  ASSERT_TRUE(fs::exists(pellisor));
  ASSERT_TRUE(eventually([&] { return fs::exists(descriptor); }, 30s));
  const auto agent_pid = json::parse(read_file(descriptor)).at("pid").get<std::int64_t>();
  KillAtEnd agent;
  agent.pid = agent_pid;

  // As a browser starts it: its own environment names only the home.
  const quarvel::pellisor::testing::Environment host_env = {
      {"HOME", platform::utf8_from_path(profile_dir())}};
  std::string input = quarvel::pellisor::testing::frame(json{{"id", 1}, {"method", "host.status"}});
  input += quarvel::pellisor::testing::frame(
      json{{"id", 2},
           {"method", "runtime.request"},
           {"params", {{"message", {{"type", "tab.list"}, {"requestId", "r-1"}}}}}});
  auto run = quarvel::pellisor::testing::run_host_binary(platform::utf8_from_path(pellisor),
                                                         host_env, input);
  ASSERT_EQ(run.responses.size(), 2u) << run.stray;
  EXPECT_EQ(run.responses[0]["result"]["runtime"], "connected") << run.responses[0].dump();
  EXPECT_EQ(run.responses[0]["result"]["runtimeVersion"], "0.1.4-standin");
  EXPECT_EQ(run.responses[0]["result"]["runtimePid"], agent_pid);
  EXPECT_EQ(run.responses[1]["result"]["requestId"], "r-1") << run.responses[1].dump();
  EXPECT_EQ(run.responses[1]["result"]["payload"]["echo"]["type"], "tab.list");

  ASSERT_TRUE(quarvel->interrupt());
  EXPECT_EQ(quarvel->wait(), 0) << quarvel->stdout_text();
  // This agent would outlive quarvel: only quarvel's own stop ends it.
  EXPECT_TRUE(eventually([&] { return !process_running(agent_pid); }, 5s));
  EXPECT_NE(quarvel->stdout_text().find("[Gateway] Gateway plugin dropped"), std::string::npos);
}

}  // namespace
}  // namespace quarvel::e2e
