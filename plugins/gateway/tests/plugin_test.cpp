// The plugin as the application holds it: its commands through the shell's dispatch, and its
// half of the exit with the stand-in agent running.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "plugins/gateway/src/gateway.h"
#include "plugins/gateway/src/health.h"
#include "plugins/gateway/tests/gateway_fixture.h"
#include "shell/tests/fixture.h"

namespace quarvel::gateway::testing {
namespace {

using shell::Json;

// Drives the gateway as a plugin of a headless application. build_with_plugin replaces the
// fixture's application with one that loads the plugin, opens the page "main" and fetches the
// manager; call then sends a command from that page and waits for its answer. The agent starts
// without a command, so the tests first wait for its status to settle, then act and compare the
// answer with manager_ and the log. The last test needs no agent: it holds the plugin's
// description against what the handler and the snapshot really give.
class PluginTest : public GatewayTest {
 protected:
  // The application again, this time with the gateway plugin and a page to call from.
  void build_with_plugin(GatewayOptions o) {
    // The driver was made on the application, so it goes first.
    driver_.reset();
    app_.reset();
    shell::Builder builder;
    builder.backend(shell::headless::create()).handle_signals(false);
    builder.plugin(gateway_plugin_init(std::move(o)));
    auto built = builder.build(std::make_shared<shell::StandInContext>());
    // An ASSERT that fails here leaves just this helper and not the calling test, which would go
    // on without a manager.
    ASSERT_TRUE(built.has_value()) << built.error();
    app_.emplace(std::move(*built));
    driver_.emplace(*app_);
    ASSERT_TRUE(app_->start().has_value());
    shell::WindowConfig c;
    c.label = "main";
    c.url = shell::WebviewUrl::app("/main");
    ASSERT_TRUE(app_->handle().create_window(std::move(c)).has_value());
    driver_->pump();
    // The manager comes from the application's managed state, so it can be fetched only after the
    // build; null would mean that the plugin did not put it there.
    manager_ = app_->handle().try_state<GatewayManager>();
    ASSERT_NE(manager_, nullptr);
  }

  shell::InvokeResult call(const std::string& command, Json args = Json::object()) {
    return driver_->invoke_wait("main", "plugin:gateway|" + command, std::move(args), 20s);
  }
};

TEST_F(PluginTest, TheCommandsAnswerThroughTheShell) {
  auto o = options();
  // With an hour between ticks the supervisor stays out of the test, so the status changes seen
  // below come from the commands.
  o.timings.supervisor_tick = 1h;
  build_with_plugin(o);
  // No start command was sent: the plugin brings the agent up by itself, and the test has to wait
  // for it.
  ASSERT_TRUE(eventually([&] { return manager_->read_status() == GatewayStatus::running; }));
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "home" / ".quarvel" / "workspace"));

  auto info = call("get_gateway_info");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->at("status"), "running");
  EXPECT_EQ(info->at("port"), port_);

  auto restarted = call("gateway_restart");
  ASSERT_TRUE(restarted.has_value()) << restarted.error().dump();
  EXPECT_EQ(*restarted, nullptr);
  EXPECT_TRUE(capture_->has(kManagerTarget, "Restarting agent"));
  EXPECT_EQ(manager_->read_status(), GatewayStatus::running);

  // Comparing the whole result with a JSON null checks two things at once, that the command
  // succeeded and that it answered null.
  EXPECT_EQ(call("gateway_stop"), Json(nullptr));
  EXPECT_EQ(call("get_gateway_info")->at("status"), "stopped");
  EXPECT_EQ(call("gateway_stop"), Json(nullptr));  // nothing running: still null

  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // The rows show three sources of an error: a missing argument, the gateway's own refusal, passed
  // on as its bare code, and a name that differs from a real command in one capital letter.
  const Case cases[] = {
      {"workspace_apply_directory", Json::object(),
       "invalid args `directory` for command `workspace_apply_directory`: command "
       "workspace_apply_directory missing required key directory"},
      {"workspace_apply_directory", {{"directory", "relative"}}, "WORKSPACE_PATH_INVALID"},
      {"gateway_Start", Json::object(), "Command gateway_Start not found"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.has_value()) << c.command;
    EXPECT_EQ(answer.error(), Json(c.error));
  }

  const auto target = root_ / "elsewhere";
  auto applied = call("workspace_apply_directory", {{"directory", target.string()}});
  ASSERT_TRUE(applied.has_value()) << applied.error().dump();
  // The home's workspace is still empty, so the move succeeds with 0 copied files.
  EXPECT_EQ(applied->dump(), Json({{"workspaceDir", target.string()}, {"copiedFiles", 0}}).dump());
  EXPECT_EQ(call("get_gateway_info")->at("workspace_dir"), target.string());
  auto cleared = call("workspace_clear_override");
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->at("workspaceDir"), (root_ / "home" / ".quarvel" / "workspace").string());
}

TEST_F(PluginTest, ARestartWhoseAgentKeepsItsPortEndsInError) {
  knobs({{"ignore_exit", true}, {"keep_port_ms", 10000}});
  auto o = options();
  o.timings.supervisor_tick = 1h;
  // The wait for the port ends after 200 ms while the agent is told to keep it for 10000 ms, so
  // the restart runs out of time long before the port is free.
  o.timings.port_release_timeout = 200ms;
  build_with_plugin(o);
  ASSERT_TRUE(eventually([&] { return manager_->read_status() == GatewayStatus::running; }));
  // The agent ignores the polite end as well, so it keeps the port.
  auto answer = call("gateway_restart");
  ASSERT_FALSE(answer.has_value());
  const std::string text =
      "Agent process did not release port " + std::to_string(port_) + " after restart request";
  EXPECT_EQ(answer.error(), Json(text));
  // The caller's error, the status and the stored error text must tell the same story, since the
  // page may read any of them.
  EXPECT_EQ(manager_->read_status(), GatewayStatus::error);
  EXPECT_EQ(manager_->read_error(), text);
  // A failed restart also withdraws the wish for a running agent.
  EXPECT_FALSE(manager_->wanted.load());
}

TEST_F(PluginTest, OneQuitStopsTheAgentAndExitsWithZero) {
  auto o = options();
  o.timings.supervisor_tick = 1h;
  build_with_plugin(o);
  ASSERT_TRUE(eventually([&] { return manager_->read_status() == GatewayStatus::running; }));
  // Read before the quit, so that the check at the end is about this very process whatever the
  // manager holds by then.
  const auto agent = manager_->tracked_pid.load();
  std::atomic<int> started{0};
  app_->handle().listen("app-exit-started", [&](const shell::Event&) { ++started; });

  // Both requests are sent before the loop is pumped to the exit. The second must be absorbed: one
  // app-exit-started event, one shutdown and a log line for the repeat.
  ASSERT_TRUE(app_->handle().emit("app-request-exit", nullptr).has_value());
  ASSERT_TRUE(app_->handle().emit("app-request-exit", nullptr).has_value());
  ASSERT_TRUE(driver_->pump_until([&] { return app_->exit_code().has_value(); }, 20s));
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_EQ(started.load(), 1);
  EXPECT_TRUE(capture_->has(kLibTarget, "Shutdown is already in progress"));
  EXPECT_TRUE(
      capture_->has(kManagerTarget, "Keeping tracked agent PID for final app-exit cleanup"));
  // The exit code can be there before the system has finished ending the agent, so its end is
  // polled for.
  EXPECT_TRUE(eventually([&] { return !running(agent); }));
  // Once exiting, nothing starts the agent again.
  ASSERT_TRUE(start(*manager_).has_value());
  EXPECT_TRUE(
      capture_->has(kManagerTarget, "Start skipped because app exit is already in progress"));
}

TEST_F(PluginTest, AStopSlowerThanTheWatchdogStillEndsTheApplication) {
  auto o = options();
  o.timings.supervisor_tick = 1h;
  o.timings.shutdown_watchdog = 100ms;
  build_with_plugin(o);
  // Either running or error will do, as long as the first start is over before the test takes the
  // lifecycle lock.
  ASSERT_TRUE(eventually([&] { return manager_->read_status() != GatewayStatus::starting; }));
  std::unique_lock busy(manager_->lifecycle);  // the shutdown's stop waits behind it
  // The first request begins the shutdown and answers true; a repeat while it is under way answers
  // false.
  EXPECT_TRUE(on_exit_requested(app_->handle()));
  EXPECT_FALSE(on_exit_requested(app_->handle()));
  // The stop cannot get past the held lock, so it is the watchdog, after 100 ms, that ends the
  // application.
  ASSERT_TRUE(driver_->pump_until([&] { return app_->exit_code().has_value(); }, 20s));
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(capture_->has(kLibTarget,
                            "App shutdown is still blocked after timeout; forcing exit: "
                            "timeout_ms=100"));
  // Released after the checks, because an earlier release would let the stop finish and hide the
  // watchdog's part.
  busy.unlock();
}

// The front end's bindings are generated from the description, so it must name exactly the
// commands the handler takes, and the fields of the info they answer.
TEST_F(GatewayTest, TheDescriptionMatchesTheCommandsAndTheirAnswers) {
  const auto d = command_descriptions();
  EXPECT_EQ(d.plugin, kPluginName);

  // A handler without its state answers every command it knows with the state's refusal and
  // leaves the rest to the shell's "not found".
  shell::PluginSpec spec;
  spec.name = kPluginName;
  spec.invoke_handler = gateway_invoke_handler;
  shell::Builder builder;
  builder.plugin(shell::Plugin::create(std::move(spec)));
  shell::testing::TestApp bare;
  ASSERT_TRUE(bare.build(std::move(builder)).has_value());
  ASSERT_TRUE(bare.app->start().has_value());
  bare.open("main");
  auto answer = [&](const std::string& command) {
    auto r = bare.driver->invoke_wait("main", "plugin:gateway|" + command, Json::object(), 20s);
    // A refusal arrives as a JSON string, and get takes its text without the quotes. A success
    // would come back as dumped JSON and match none of the expected texts.
    return r ? r->dump() : r.error().get<std::string>();
  };
  for (const auto& command : d.commands)
    EXPECT_EQ(answer(command.name),
              "state not managed for field `manager` on command `" + command.name + "`");
  // A name outside the description must get the shell's answer, which shows that the handler does
  // not claim whatever it is sent.
  EXPECT_EQ(answer("gateway_pause"), "Command gateway_pause not found");

  // The written return type makes this a reference into d.types; without it the lambda would
  // return a copy. A missing type throws, so the test fails with its name.
  const auto type = [&](std::string_view name) -> const shell::TypedType& {
    for (const auto& t : d.types)
      if (t.name == name) return t;
    throw std::runtime_error("undescribed type " + std::string(name));
  };
  const Json info = snapshot(make_manager()).to_json();
  std::vector<std::string> answered;
  for (const auto& [key, value] : info.items()) answered.push_back(key);
  std::vector<std::string> described;
  for (const auto& field : type("GatewayInfo").fields) described.push_back(field.name);
  // Sorting leaves the order of the fields out of the comparison, while a missing, extra or
  // renamed one still shows.
  std::ranges::sort(answered);
  std::ranges::sort(described);
  EXPECT_EQ(answered, described);
  std::vector<std::string> statuses;
  for (const auto& variant : type("GatewayStatus").fields) statuses.push_back(variant.name);
  // The statuses are looked up by the text status_json gives them, so a variant described under
  // another spelling fails here.
  for (auto status : {GatewayStatus::stopped, GatewayStatus::starting, GatewayStatus::running,
                      GatewayStatus::error})
    EXPECT_NE(std::ranges::find(statuses, status_json(status)), statuses.end())
        << status_json(status);
}

}  // namespace
}  // namespace quarvel::gateway::testing
