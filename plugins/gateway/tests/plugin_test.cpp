// The plugin as the application holds it: its commands through the shell's dispatch, and its
// half of the exit with the stand-in agent running.

#include <gtest/gtest.h>

#include "plugins/gateway/src/gateway.h"
#include "plugins/gateway/src/health.h"
#include "plugins/gateway/tests/gateway_fixture.h"

namespace quarvel::gateway {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using testing::eventually;
using testing::GatewayTest;
using testing::running;

class PluginTest : public GatewayTest {
 protected:
  // The application again, this time with the gateway plugin and a page to call from.
  void build_with_plugin(GatewayOptions o) {
    driver_.reset();
    app_.reset();
    shell::Builder builder;
    builder.backend(shell::headless::create()).handle_signals(false);
    builder.plugin(gateway_plugin_init(std::move(o)));
    auto built = builder.build(std::make_shared<shell::StandInContext>());
    ASSERT_TRUE(built.has_value()) << built.error();
    app_.emplace(std::move(*built));
    driver_.emplace(*app_);
    ASSERT_TRUE(app_->start().has_value());
    shell::WindowConfig c;
    c.label = "main";
    c.url = shell::WebviewUrl::app("/main");
    ASSERT_TRUE(app_->handle().create_window(std::move(c)).has_value());
    driver_->pump();
    manager_ = app_->handle().try_state<GatewayManager>();
    ASSERT_NE(manager_, nullptr);
  }

  shell::InvokeResult call(const std::string& command, Json args = Json::object()) {
    return driver_->invoke_wait("main", "plugin:gateway|" + command, std::move(args), 20s);
  }
};

TEST_F(PluginTest, TheCommandsAnswerThroughTheShell) {
  auto o = options();
  o.timings.supervisor_tick = 1h;
  build_with_plugin(o);
  ASSERT_TRUE(eventually([&] { return manager_->read_status() == GatewayStatus::Running; }));
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "home" / ".quarvel" / "workspace"));

  auto info = call("get_gateway_info");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->at("status"), "running");
  EXPECT_EQ(info->at("port"), port_);

  auto restarted = call("gateway_restart");
  ASSERT_TRUE(restarted.has_value()) << restarted.error().dump();
  EXPECT_EQ(*restarted, nullptr);
  EXPECT_TRUE(capture_->has(kManagerTarget, "Restarting agent"));
  EXPECT_EQ(manager_->read_status(), GatewayStatus::Running);

  EXPECT_EQ(call("gateway_stop"), Json(nullptr));
  EXPECT_EQ(call("get_gateway_info")->at("status"), "stopped");
  EXPECT_EQ(call("gateway_stop"), Json(nullptr));  // nothing running: still null

  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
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
  o.timings.port_release_timeout = 200ms;
  build_with_plugin(o);
  ASSERT_TRUE(eventually([&] { return manager_->read_status() == GatewayStatus::Running; }));
  // The agent ignores the polite end as well, so it keeps the port.
  auto answer = call("gateway_restart");
  ASSERT_FALSE(answer.has_value());
  const std::string text =
      "Agent process did not release port " + std::to_string(port_) + " after restart request";
  EXPECT_EQ(answer.error(), Json(text));
  EXPECT_EQ(manager_->read_status(), GatewayStatus::Error);
  EXPECT_EQ(manager_->read_error(), text);
  EXPECT_FALSE(manager_->wanted.load());
}

TEST_F(PluginTest, OneQuitStopsTheAgentAndExitsWithZero) {
  auto o = options();
  o.timings.supervisor_tick = 1h;
  build_with_plugin(o);
  ASSERT_TRUE(eventually([&] { return manager_->read_status() == GatewayStatus::Running; }));
  const auto agent = manager_->tracked_pid.load();
  std::atomic<int> started{0};
  app_->handle().listen("app-exit-started", [&](const shell::Event&) { ++started; });

  ASSERT_TRUE(app_->handle().emit("app-request-exit", nullptr).has_value());
  ASSERT_TRUE(app_->handle().emit("app-request-exit", nullptr).has_value());
  ASSERT_TRUE(driver_->pump_until([&] { return app_->exit_code().has_value(); }, 20s));
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_EQ(started.load(), 1);
  EXPECT_TRUE(capture_->has(kLibTarget, "Shutdown is already in progress"));
  EXPECT_TRUE(
      capture_->has(kManagerTarget, "Keeping tracked agent PID for final app-exit cleanup"));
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
  ASSERT_TRUE(eventually([&] { return manager_->read_status() != GatewayStatus::Starting; }));
  std::unique_lock busy(manager_->lifecycle);  // the shutdown's stop waits behind it
  EXPECT_TRUE(on_exit_requested(app_->handle()));
  EXPECT_FALSE(on_exit_requested(app_->handle()));
  ASSERT_TRUE(driver_->pump_until([&] { return app_->exit_code().has_value(); }, 20s));
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(capture_->has(kLibTarget,
                            "App shutdown is still blocked after timeout; forcing exit: "
                            "timeout_ms=100"));
  busy.unlock();
}

TEST(GatewayDescriptionsTest, NameTheSixCommandsAndTheirTypes) {
  const auto d = command_descriptions();
  EXPECT_EQ(d.plugin, "gateway");
  ASSERT_EQ(d.commands.size(), 6u);
  EXPECT_EQ(d.commands[0].name, "get_gateway_info");
  ASSERT_EQ(d.commands[4].arguments.size(), 1u);
  EXPECT_EQ(d.commands[4].arguments[0].name, "directory");
  EXPECT_EQ(d.commands[4].arguments[0].type, "string");
  ASSERT_EQ(d.types.size(), 4u);
  EXPECT_EQ(d.types[0].name, "GatewayInfo");
  EXPECT_EQ(d.types[0].fields.size(), 9u);
  EXPECT_EQ(d.types[1].name, "GatewayStatus");
  EXPECT_EQ(d.types[1].fields.size(), 4u);
}

}  // namespace
}  // namespace quarvel::gateway
