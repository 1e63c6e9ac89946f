// The start sequence with the stand-in agent as a real child process: launch, reuse, replace,
// the failures of the health wait, and what the agent is given.

#include <gtest/gtest.h>

#include "plugins/gateway/src/health.h"
#include "plugins/gateway/src/launch.h"
#include "plugins/gateway/tests/gateway_fixture.h"
#include "plugins/misc/src/cipher.h"

namespace quarvel::gateway::testing {
namespace {

using Statuses = std::vector<std::string>;

TEST_F(GatewayTest, LaunchesTheAgentAndReportsItRunning) {
  auto& manager = make_manager();
  // The comparison is made on the dumped text, so the order of the keys is fixed too, and a value
  // that is not there yet has to appear as null instead of being left out.
  EXPECT_EQ(snapshot(manager).to_json().dump(),
            nlohmann::ordered_json(
                {{"status", "starting"},
                 {"port", port_},
                 {"pid", nullptr},
                 {"token", manager.token},
                 {"uptime_secs", nullptr},
                 {"home_dir", (root_ / "home" / ".quarvel").string()},
                 {"skills_dir", (root_ / "home" / ".quarvel" / "skills").string()},
                 {"workspace_dir", (root_ / "home" / ".quarvel" / "workspace").string()},
                 {"error", nullptr}})
                .dump());

  ASSERT_TRUE(start(manager).has_value());
  EXPECT_EQ(statuses(), (Statuses{"running"}));  // created as "starting"
  const auto info = snapshot(manager);
  EXPECT_EQ(info.status, GatewayStatus::running);
  ASSERT_TRUE(info.pid.has_value());
  // The pid shown to the front end and the one tracked for termination must name the same process.
  EXPECT_EQ(info.pid, manager.tracked_pid.load());
  // Uptime is in whole seconds, so it reads 0 right after the start; before the start it was
  // absent, not 0.
  EXPECT_EQ(info.uptime_secs, 0u);
  EXPECT_FALSE(info.error.has_value());
  EXPECT_TRUE(manager.wanted.load());
  EXPECT_TRUE(
      capture_->has(kManagerTarget, "Agent started successfully: port=" + std::to_string(port_)));
  // The agent's own line reaches the log under its own target, without a prefix.
  EXPECT_TRUE(eventually([&] {
    return capture_->has(kStdoutTarget,
                         "quarvel-agent stand-in listening on 127.0.0.1:" + std::to_string(port_));
  }));

  // A second start finds it running and changes nothing.
  ASSERT_TRUE(start(manager).has_value());
  EXPECT_TRUE(capture_->has(kManagerTarget, "Start skipped because agent is already running"));
  // The list still has one entry, so the second start did not pass through "starting" again.
  EXPECT_EQ(statuses().size(), 1u);
}

TEST_F(GatewayTest, TheAgentGetsItsVariablesWithTheRuntimeMapSealed) {
  // Only node is shipped: it alone goes first on PATH and into the sealed map.
  write_file(resources() / "node" / exe("node"), "");
  // The environment is built without launching anything, so it can be checked as plain JSON.
  const auto env = agent_environment(make_manager());

  const auto home = root_ / "home" / ".quarvel";
  EXPECT_EQ(env.at("QUARVEL_HOME"), home.string());
  EXPECT_EQ(env.at("QUARVEL_WORKSPACE_DIR"), (home / "workspace").string());
  EXPECT_EQ(env.at("QUARVEL_WS_PORT"), std::to_string(port_));
  EXPECT_EQ(env.at("QUARVEL_AUTH_FILE"), (root_ / "data" / "auth.json").string());
  // The API address is derived from the endpoint, so the two cannot point at different hosts.
  EXPECT_EQ(env.at("QUARVELNET_API_BASE_URL"),
            env.at("QUARVEL_HTTP_ENDPOINT").get<std::string>() + "/api/v1");
  EXPECT_EQ(env.at("PYTHONUTF8"), "1");
  EXPECT_EQ(env.at("PYTHONIOENCODING"), "utf-8");
  EXPECT_EQ(env.at("QUARVEL_APP_COMMIT").get<std::string>().size(), 12u);
  // The separator is part of the check: it shows that the folder is a complete entry of its own,
  // with the inherited PATH behind it.
  EXPECT_TRUE(env.at("PATH").get<std::string>().starts_with((resources() / "node").string() +
                                                            platform::path_list_separator()));

  // The runtime map is not readable as it stands in the variable. Once opened it must equal the
  // JSON text exactly, with node_path as its only key, as runtimes that were not found are left
  // out instead of being given empty paths.
  auto opened = misc::decrypt_text(env.at("QUARVEL_RUNTIME").get<std::string>(), std::nullopt);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened,
            nlohmann::json({{"node_path", (resources() / "node" / exe("node")).string()}}).dump());

  // Names only; no value is ever logged.
  auto injected = capture_->matching(kManagerTarget, "Injected agent environment variables");
  ASSERT_EQ(injected.size(), 1u);
  // The list names the twelve variables of the gateway in the order they are added. PATH is
  // changed as well but is not counted here.
  EXPECT_EQ(injected[0],
            "[Gateway] Injected agent environment variables: count=12, keys=[QUARVEL_HOME, "
            "QUARVEL_WORKSPACE_DIR, QUARVEL_WS_PORT, QUARVEL_HTTP_ENDPOINT, "
            "QUARVELNET_API_BASE_URL, QUARVEL_APP_VERSION, QUARVEL_APP_COMMIT, "
            "QUARVEL_OS_VERSION, PYTHONIOENCODING, PYTHONUTF8, QUARVEL_AUTH_FILE, "
            "QUARVEL_RUNTIME]");
  EXPECT_EQ(capture_->matching(kPathsTarget, "Failed to resolve the").size(), 2u);  // uv, python
}

TEST_F(GatewayTest, AStoredWorkspaceOverrideIsWhatTheFrontEndAndTheAgentSee) {
  const fs::path chosen = root_ / "elsewhere";
  // The path is stored with two spaces before it and one after it; the checks below expect it
  // without them.
  write_file(root_ / "data" / "workspace.json",
             nlohmann::json({{"workspaceDir", "  " + chosen.string() + " "}}).dump());
  auto& manager = make_manager();
  const auto info = snapshot(manager);
  EXPECT_EQ(info.workspace_dir, chosen.string());
  // The override moves the workspace only. The home folder, and with it QUARVEL_HOME, stays where
  // it was.
  EXPECT_EQ(info.home_dir, (root_ / "home" / ".quarvel").string());
  EXPECT_EQ(agent_environment(manager).at("QUARVEL_WORKSPACE_DIR"), chosen.string());
}

// A data folder that cannot be created (a file stands where its parent should be: refused even
// to root) or an override file that cannot be read: the agent still gets all its variables.
class UnusableDataTest : public GatewayTest {
 protected:
  // Both failures must end the same way: the default workspace under the home folder is used, the
  // count stays at twelve, and the failure is not reported as one of resolving the runtime paths.
  void expect_every_variable(const GatewayOptions& o) {
    const auto env = agent_environment(make_manager(o));
    EXPECT_EQ(env.at("QUARVEL_WS_PORT"), std::to_string(port_));
    EXPECT_EQ(env.at("QUARVEL_WORKSPACE_DIR"),
              (root_ / "home" / ".quarvel" / "workspace").string());
    EXPECT_TRUE(capture_->has(kManagerTarget, "Injected agent environment variables: count=12"));
    EXPECT_FALSE(capture_->has(kManagerTarget, "Failed to resolve the gateway runtime paths"));
  }
};

TEST_F(UnusableDataTest, AnUncreatableDataFolder) {
  write_file(root_ / "blocked", "a file, not a folder");
  auto o = options();
  // The parent of this data folder is a regular file, so creating the folder fails whatever rights
  // the test runs with.
  o.folders.app_data_dir = root_ / "blocked" / "data";
  expect_every_variable(o);
}

TEST_F(UnusableDataTest, AnUnreadableOverride) {
  fs::create_directories(root_ / "data" / "workspace.json");  // a folder: cannot be read
  expect_every_variable(options());
}

// Each folder is put in front of what is already there, so the order comes out reversed: node, uv,
// python gives python first and node last.
TEST(LaunchPathTest, RuntimeFoldersGoFirstUnlessAlreadyPresent) {
  const std::vector<std::pair<std::string, fs::path>> all = {
      {"node", "/r/node/node"}, {"uv", "/r/uv/uv"}, {"python", "/r/python/python"}};
  // Without a PATH of its own: no empty entry, which would mean the current folder.
  EXPECT_EQ(prepend_runtime_folders("", all, ':'), "/r/python:/r/uv:/r/node");
  // The separator is an argument, so the forms of both kinds of platform are checked on any
  // machine.
  EXPECT_EQ(prepend_runtime_folders("", all, ';'), "/r/python;/r/uv;/r/node");
  EXPECT_EQ(prepend_runtime_folders("", {all[0]}, ';'), "/r/node");
  // "/r/uv" is already present and keeps its place at the end. Only the two missing folders are
  // added, so an order chosen by the user is not changed for an entry that exists.
  EXPECT_EQ(prepend_runtime_folders("/bin:/r/uv", all, ':'), "/r/python:/r/node:/bin:/r/uv");
  // Byte for byte: another letter case or a trailing separator is another folder.
  EXPECT_EQ(prepend_runtime_folders("/R/uv;/r/node/", {all[0]}, ';'), "/r/node;/R/uv;/r/node/");
  EXPECT_EQ(prepend_runtime_folders("/bin", {}, ':'), "/bin");
}

TEST_F(GatewayTest, AHealthyChildOfOursOnThePortIsReused) {
  start_outside_agent(port_, resources() / "agent");  // its parent is this process
  // The agent must be answering before the start begins; otherwise the start would find nothing
  // healthy to reuse.
  ASSERT_TRUE(eventually([&] { return probe_health(port_, 500ms).has_value(); }));
  auto& manager = make_manager();
  ASSERT_TRUE(start(manager).has_value());
  EXPECT_EQ(manager.read_status(), GatewayStatus::running);
  // A reused agent is known by its pid alone. Code that needs the process must therefore cope with
  // a tracked pid and an empty child.
  EXPECT_EQ(manager.tracked_pid.load(), outside_.back().id());
  EXPECT_FALSE(manager.child.has_value());  // nothing launched
  EXPECT_TRUE(capture_->has(kProcessTarget, "reason=startup-health"));
  EXPECT_TRUE(capture_->has(kManagerTarget, "Reusing healthy agent already listening on port"));
  EXPECT_EQ(snapshot(manager).pid, outside_.back().id());
}

TEST_F(GatewayTest, AnInheritedAgentIsStoppedAndReplaced) {
  // With a reported parent of 1 the agent looks like one left behind by an earlier run, although
  // this test launched it.
  knobs({{"report_ppid", 1}});
  auto& inherited = start_outside_agent(port_, resources() / "agent");
  const auto old_pid = *inherited.id();
  ASSERT_TRUE(eventually([&] { return probe_health(port_, 500ms).has_value(); }));
  // The running agent has already read its settings. Removing the file now keeps the replacement
  // from reporting a parent of 1 as well.
  fs::remove(resources() / "agent" / "standin-knobs.json");

  auto& manager = make_manager();
  ASSERT_TRUE(start(manager).has_value());
  // The manager is created as "starting", which is not recorded; the stop of the old agent gives
  // "stopped", and the launch then goes through "starting" to "running".
  EXPECT_EQ(statuses(), (Statuses{"stopped", "starting", "running"}));
  EXPECT_TRUE(capture_->has(kManagerTarget, "Replacing inherited agent runtime before startup"));
  // A failed try_wait counts as "not ended yet" through value_or, so the polling simply goes on.
  ASSERT_TRUE(eventually([&] { return inherited.try_wait().value_or(std::nullopt).has_value(); }));
  ASSERT_TRUE(manager.child.has_value());
  EXPECT_NE(manager.child->id(), old_pid);
  // The replacement waits for the old agent to release the port and takes the same one, so clients
  // need not learn a new port.
  EXPECT_EQ(manager.read_port(), port_);
}

TEST_F(GatewayTest, AnInheritedAgentThatKeepsItsPortEndsTheStartInError) {
  // The agent holds its port for 10 seconds against a limit of 300 ms, so the wait is sure to run
  // out first.
  knobs({{"report_ppid", 1}, {"keep_port_ms", 10000}});
  start_outside_agent(port_, resources() / "agent");
  ASSERT_TRUE(eventually([&] { return probe_health(port_, 500ms).has_value(); }));
  auto o = options();
  o.timings.port_release_timeout = 300ms;
  auto& manager = make_manager(o);
  auto started = start(manager);
  ASSERT_FALSE(started.has_value());
  const std::string text =
      "Agent process did not release port " + std::to_string(port_) + " after restart request";
  EXPECT_EQ(started.error().to_string(), text);
  EXPECT_EQ(manager.read_status(), GatewayStatus::error);
  EXPECT_EQ(manager.read_error(), text);
  // There is no second "starting": the start ends before any launch, since a new agent could not
  // use the port.
  EXPECT_EQ(statuses(), (Statuses{"stopped", "error"}));
}

TEST_F(GatewayTest, AnAgentThatNeverAnswersHealthyLeavesErrorAndKeepsRunning) {
  knobs({{"never_healthy", true}});
  auto o = options();
  // The wait makes 80 probes, so an interval of 2 ms keeps the pauses to about 160 ms in all.
  o.timings.health_interval = 2ms;
  auto& manager = make_manager(o);
  auto started = start(manager);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().to_string(), "Agent did not respond to /health");
  EXPECT_EQ(manager.read_status(), GatewayStatus::error);
  EXPECT_EQ(manager.read_error(), "Agent did not respond to /health");
  // Four failed probes before the launch (three for the port choice, one more), then 80.
  const auto probes = capture_->matching(kManagerTarget, "Agent health request failed").size() +
                      capture_->matching(kManagerTarget, "status=503 Service Unavailable").size();
  // A probe fails in one of two ways, with no connection or with a 503, depending on whether the
  // agent is listening yet. Only the sum is fixed: 4 + 80 = 84.
  EXPECT_EQ(probes, 84u);
  const auto pid = manager.tracked_pid.load();
  ASSERT_NE(pid, 0u);
  // A start that runs out of probes does not kill the agent. It stays tracked, so it can still be
  // picked up if it becomes healthy later.
  EXPECT_TRUE(running(pid));
}

TEST_F(GatewayTest, ANewLaunchFirstEndsTheEarlierChild) {
  auto& manager = start_unhealthy_agent();
  // The first start has failed but its process is alive. The second start fails in the same way;
  // what matters is that it ends this pid before launching its own.
  const auto pid = manager.tracked_pid.load();
  ASSERT_TRUE(running(pid));
  // So no agent is ever left running without a handle.
  ASSERT_FALSE(start(manager).has_value());
  EXPECT_TRUE(capture_->has(kProcessTarget, "Ending the earlier agent process before launching"));
  EXPECT_TRUE(eventually([&] { return !running(pid); }));
}

TEST_F(GatewayTest, AnAgentThatExitsDuringTheWaitIsReportedWithItsStatus) {
  // The agent exits after 50 ms, well within the health wait, so the wait must notice the exit
  // instead of using up its probes.
  knobs({{"never_healthy", true}, {"exit_after_ms", 50}, {"exit_code", 3}});
  auto& manager = make_manager();
  auto started = start(manager);
  ASSERT_FALSE(started.has_value());
  const auto& text = started.error().to_string();
  // The pid is no longer tracked when the start returns, so the message is checked from both ends,
  // around the number.
  EXPECT_TRUE(
      text.starts_with("Agent stopped unexpectedly while waiting for the health endpoint "
                       "(pid=Some("))
      << text;
  EXPECT_TRUE(text.ends_with(", exit_status=exit code: 3)")) << text;
  EXPECT_EQ(manager.read_error(), text);
  EXPECT_EQ(manager.read_status(), GatewayStatus::error);
  // Unlike an agent that is merely unhealthy, one that has exited leaves neither a handle nor a
  // pid, so nothing later can signal a pid the system may have given to another process.
  EXPECT_FALSE(manager.child.has_value());
  EXPECT_EQ(manager.tracked_pid.load(), 0u);
  EXPECT_TRUE(capture_->has(kManagerTarget, "Agent did not become healthy in time"));
}

TEST_F(GatewayTest, TheExitFlagEndsTheWaitWithoutAnError) {
  knobs({{"never_healthy", true}});
  auto& manager = make_manager();
  std::thread exiting([&] {
    // A tracked pid means the process has been launched, so the flag is set during the health wait
    // and not before it.
    ASSERT_TRUE(eventually([&] { return manager.tracked_pid.load() != 0; }));
    manager.exit_flag->set();
  });
  auto started = start(manager);
  // The join comes before the assertions: a failed one returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  exiting.join();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().to_string(), "Agent startup cancelled because app exit is in progress");
  // A cancelled start is not a failure, so the status stays where it was and no error is stored
  // for the front end.
  EXPECT_EQ(manager.read_status(), GatewayStatus::starting);
  EXPECT_FALSE(manager.read_error().has_value());
  // Once exiting, a start does nothing.
  ASSERT_TRUE(start_locked(manager).has_value());
  EXPECT_TRUE(
      capture_->has(kManagerTarget, "Start skipped because app exit is already in progress"));
}

TEST_F(GatewayTest, AMissingOrUnrunnableAgentFailsTheStart) {
  struct Case {
    std::function<void()> prepare;
    std::string error;
  };
  // The order matters: the first case removes the agent, and the second puts an unusable file in
  // its place.
  const Case cases[] = {
      {[&] { fs::remove(agent_path()); },
       "Missing bundled binary: resources/agent/" + exe("quarvel-agent")},
      {[&] {
         write_file(agent_path(), "not a program");
         // Without the execute right the launch is refused on POSIX systems; where that right does
         // not exist, the contents are still no program.
         fs::permissions(agent_path(), fs::perms::owner_read | fs::perms::owner_write);
       },
       "Can't start Agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    c.prepare();
    auto& manager = make_manager();
    auto started = start(manager);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().to_string(), c.error);
    EXPECT_EQ(manager.read_status(), GatewayStatus::error);
    EXPECT_EQ(manager.read_error(), c.error);
    // A failed launch must leave no handle or pid behind, or a later stop would act on a process
    // that was never started.
    EXPECT_FALSE(manager.child.has_value());
    EXPECT_EQ(manager.tracked_pid.load(), 0u);
  }
}

}  // namespace
}  // namespace quarvel::gateway::testing
