#pragma once

// The whole application core on the headless backend: the 22 plugins and the five handlers of
// the program, its own per-user folders under a temporary HOME, and a single-instance socket of
// its own, so tests run side by side.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/lib.h"
#include "app/tests/commands_fixture.h"
#include "common/testing/temp_dir.h"
#include "shell/backends/headless/headless.h"

namespace quarvel::app::testing {

inline std::vector<std::string> messages_of(const std::vector<log::Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.message);
  return out;
}

class AppCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"home", "config", "tmp", "sock"})
      std::filesystem::create_directories(root_ / sub);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    capture_ = CapturedRecords::global();
    ASSERT_NE(capture_, nullptr) << "another output holds the logger";
    capture_->take("");  // records of earlier tests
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
    options.gateway_watchdog = watchdog;
    options.open_url = [this](const std::string& url) { opened_.push_back(url); };
    auto built =
        make_builder(std::move(options)).build(make_app_context(assets::embedded_assets()));
    ASSERT_TRUE(built.has_value()) << built.error();
    app_.emplace(std::move(*built));
    driver_.emplace(*app_);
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
    return capture_->take(target);
  }

  bool main_visible() const {
    auto w = driver_->window("main");
    return w && w->state.visible;
  }

  // Taken once: the tests point TMPDIR at their own folders.
  static const std::filesystem::path& temp_base() {
    static const std::filesystem::path base = std::filesystem::temp_directory_path();
    return base;
  }
  common::testing::TempDir temp_{"quarvel-appcore", temp_base()};
  const std::filesystem::path root_ = temp_.path();
  std::shared_ptr<CapturedRecords> capture_;
  std::optional<shell::App> app_;
  std::optional<shell::headless::Driver> driver_;
  std::vector<std::string> opened_;
};

}  // namespace quarvel::app::testing
