#pragma once

// The whole application core on the headless backend: the 22 plugins and the five handlers of
// the program, its own per-user folders under a temporary HOME, and a single-instance socket of
// its own, so tests run side by side.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/lib.h"
#include "app/tests/commands_fixture.h"
#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "common/testing/unused_port.h"
#include "platform/environment.h"
#include "shell/backends/headless/headless.h"

namespace quarvel::app::testing {

inline std::vector<std::string> messages_of(const std::vector<log::Record>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r.message);
  return out;
}

class AppCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"home", "config", "tmp", "sock"})
      std::filesystem::create_directories(root_ / sub);
    // The per-user folders of POSIX desktops; Windows asks the system for its own.
    ASSERT_FALSE(platform::set_env("HOME", (root_ / "home").string()));
    ASSERT_FALSE(platform::unset_env("XDG_DATA_HOME"));
    ASSERT_FALSE(platform::set_env("XDG_CONFIG_HOME", (root_ / "config").string()));
    ASSERT_FALSE(platform::set_env("TMPDIR", (root_ / "tmp").string()));
    capture_ = CapturedLog::global();
    ASSERT_NE(capture_, nullptr) << "another output holds the logger";
    capture_->clear();  // records of earlier tests
  }

  void TearDown() override {
    driver_.reset();
    app_.reset();
  }

  // Builds the application; start() then runs the set-up hook as the loop would.
  void build(std::chrono::milliseconds watchdog = std::chrono::milliseconds(5000)) {
    StartOptions options;
    options.backend = shell::headless::create();
    options.handle_signals = false;
    options.single_instance.args = std::vector<std::string>{"quarvel"};
    options.single_instance.socket_dir = root_ / "sock";
    options.gateway = quiet_gateway();
    options.gateway.timings.shutdown_watchdog = watchdog;
    options.open_url = [this](const std::string& url) { opened_.push_back(url); };
    auto built =
        make_builder(std::move(options)).build(make_app_context(assets::embedded_assets()));
    ASSERT_TRUE(built.has_value()) << built.error();
    app_.emplace(std::move(*built));
    driver_.emplace(*app_);
    // The gateway's early start fails at once here (no agent is shipped); let it settle so
    // its status events do not land in the middle of a test.
    if (auto gateway = handle().try_state<gateway::GatewayManager>()) {
      (void)common::testing::eventually(
          [&] { return gateway->read_status() != gateway::GatewayStatus::starting; },
          std::chrono::seconds(10), std::chrono::milliseconds(2));
      // The start holds this lock until it has announced its outcome.
      std::lock_guard settled(gateway->lifecycle);
    }
  }

  void start() {
    auto started = app_->start(on_run_event);
    ASSERT_TRUE(started.has_value()) << started.error();
    driver_->pump();
  }

  void build_and_start() {
    build();
    if (HasFatalFailure()) return;
    (void)show_main_window_with_trigger(handle(), "startup");
    start();
  }

  shell::AppHandle handle() const { return app_->handle(); }

  std::vector<log::Record> records(std::string_view target = kLibTarget) {
    return capture_->take_records(target);
  }

  bool main_visible() const {
    auto w = driver_->window("main");
    return w && w->state.visible;
  }

  // The agent is not under test here: no resources (so no launch), a port of its own, short
  // waits and no supervisor ticks.
  gateway::GatewayOptions quiet_gateway() const {
    gateway::GatewayOptions o;
    o.port = common::testing::unused_port();
    o.folders.resource_dir = root_ / "no-resources";
    o.timings.health_timeout = std::chrono::milliseconds(100);
    o.timings.port_probe_interval = std::chrono::milliseconds(5);
    o.timings.supervisor_tick = std::chrono::hours(1);
    return o;
  }

  // Taken once: the tests point TMPDIR at their own folders.
  static const std::filesystem::path& temp_base() {
    static const std::filesystem::path base = std::filesystem::temp_directory_path();
    return base;
  }
  common::testing::TempDir temp_{"quarvel-appcore", temp_base()};
  const std::filesystem::path root_ = temp_.path();
  std::shared_ptr<CapturedLog> capture_;
  std::optional<shell::App> app_;
  std::optional<shell::headless::Driver> driver_;
  std::vector<std::string> opened_;
};

}  // namespace quarvel::app::testing
