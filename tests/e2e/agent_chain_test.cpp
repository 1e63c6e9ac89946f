// The whole chain with real processes: quarvel prepares its home and deploys pellisor, starts the
// stand-in agent, which writes its connection descriptor; the deployed pellisor, started as a
// browser starts it, finds the agent, reports it connected and relays a request. An interrupt
// ends quarvel and leaves no agent behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "common/testing/unused_port.h"
#include "pellisor/tests/support/host_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Real processes start and end here, on a machine that may be busy.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  return quarvel::common::testing::eventually(done, limit, 20ms);
}

TEST(AgentChainTest, QuarvelStartsTheAgentAndTheDeployedHostReachesIt) {
  quarvel::common::testing::TempDir temp("agent-chain");
  const fs::path root = temp.path();
  for (const char* sub : {"home", "run", "tmp"}) fs::create_directories(root / sub);
  ::chmod((root / "run").c_str(), 0700);
  const std::uint16_t port = quarvel::common::testing::unused_port();

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("TMPDIR=") ||
        v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("QUARVEL"))
      continue;
    env_text.emplace_back(v);
  }
  env_text.push_back("HOME=" + (root / "home").string());
  env_text.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
  env_text.push_back("TMPDIR=" + (root / "tmp").string());
  env_text.push_back("QUARVEL_GATEWAY_TEST_PORT=" + std::to_string(port));
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);

  const fs::path out = root / "quarvel.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = QUARVEL_BINARY;
  char* argv[] = {program.data(), nullptr};
  pid_t quarvel = -1;
  ASSERT_EQ(posix_spawn(&quarvel, QUARVEL_BINARY, &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  auto guard = std::unique_ptr<pid_t, void (*)(pid_t*)>(&quarvel, [](pid_t* p) {
    if (*p > 0) {
      ::kill(*p, SIGKILL);
      ::waitpid(*p, nullptr, 0);
    }
  });

  const fs::path home = root / "home" / ".quarvel";
  const fs::path descriptor = home / "data" / "runtime" / "chrome" / "connection.json";
  ASSERT_TRUE(eventually([&] {
    return read_file(out).find("[Gateway] Agent started successfully") != std::string::npos;
  })) << read_file(out);
  ASSERT_TRUE(fs::exists(home / "bin" / "pellisor"));
  ASSERT_TRUE(eventually([&] { return fs::exists(descriptor); }));
  const auto agent_pid = json::parse(read_file(descriptor)).at("pid").get<pid_t>();

  // As a browser starts it: its own environment names only the home.
  const quarvel::pellisor::testing::Environment host_env = {{"HOME", (root / "home").string()}};
  std::string input = quarvel::pellisor::testing::frame(json{{"id", 1}, {"method", "host.status"}});
  input += quarvel::pellisor::testing::frame(
      json{{"id", 2},
           {"method", "runtime.request"},
           {"params", {{"message", {{"type", "tab.list"}, {"requestId", "r-1"}}}}}});
  auto run = quarvel::pellisor::testing::run_host_binary((home / "bin" / "pellisor").string(),
                                                         host_env, input);
  ASSERT_EQ(run.responses.size(), 2u) << run.stray;
  EXPECT_EQ(run.responses[0]["result"]["runtime"], "connected") << run.responses[0].dump();
  EXPECT_EQ(run.responses[0]["result"]["runtimeVersion"], "0.1.4-standin");
  EXPECT_EQ(run.responses[0]["result"]["runtimePid"], agent_pid);
  EXPECT_EQ(run.responses[1]["result"]["requestId"], "r-1") << run.responses[1].dump();
  EXPECT_EQ(run.responses[1]["result"]["payload"]["echo"]["type"], "tab.list");

  ASSERT_EQ(::kill(quarvel, SIGINT), 0);
  int status = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(quarvel, &status, WNOHANG) == quarvel; }));
  quarvel = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(out);
  EXPECT_TRUE(eventually([&] { return ::kill(agent_pid, 0) != 0; }, 5s));
  EXPECT_NE(read_file(out).find("[Gateway] Gateway plugin dropped"), std::string::npos);
}

}  // namespace
