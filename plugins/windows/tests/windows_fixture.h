#pragma once

// The windows plugin and the window-state store on the headless backend, with per-user folders
// of the test's own and the records the plugin logs.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "log/testing/captured_log.h"
#include "platform/testing/user_folders.h"
#include "plugins/windows/src/windows.h"
#include "shell/plugins/ready_made.h"
#include "shell/tests/fixture.h"

namespace quarvel::windows::testing {

using shell::Json;

inline Json arg(QuarvelWindow window) {
  return to_json(window);
}

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_.emplace(temp_.path() / "home");
    capture_ = log::testing::CapturedLog::global();
    ASSERT_NE(capture_, nullptr) << "another output holds the logger";
    capture_->clear();
  }

  // Builds and starts the application; a page of its own ("probe") is the commands' caller.
  void start(shell::headless::Options options = {}) {
    shell::Builder builder;
    builder.plugin(shell::plugins::window_state());
    builder.plugin(windows_plugin_init());
    builder.on_window_event(handle_window_event);
    auto built = test_.build(std::move(builder), std::move(options));
    ASSERT_TRUE(built.has_value()) << built.error();
    ASSERT_TRUE(test_.app->start().has_value());
    test_.open("probe");
  }

  // Ends the application as an exit does, so the store writes its file.
  void quit() {
    handle().exit(0);
    driver().pump();
  }

  shell::AppHandle handle() const { return test_.handle(); }
  shell::headless::Driver& driver() { return *test_.driver; }

  [[nodiscard]] shell::InvokeResult invoke(const std::string& command, Json args) {
    return driver().invoke_wait("probe", "plugin:windows|" + command, std::move(args));
  }
  [[nodiscard]] shell::InvokeResult on(const std::string& command, QuarvelWindow window,
                                       const Json& more = {}) {
    Json args = more.is_object() ? more : Json::object();
    args["window"] = to_json(window);
    return invoke(command, std::move(args));
  }

  void show(QuarvelWindow window, const std::optional<std::string>& query = std::nullopt) {
    auto shown = show_window(handle(), window, query);
    ASSERT_TRUE(shown.has_value()) << shown.error().to_string();
    driver().pump();
  }

  std::vector<std::string> messages(std::string_view target = kExtTarget) {
    std::vector<std::string> out;
    for (const auto& r : capture_->take_records(target)) out.push_back(r.message);
    return out;
  }

  std::filesystem::path state_file() const {
    return *handle().path().app_config_dir() / ".window-state.json";
  }

  common::testing::TempDir temp_{"quarvel-windows"};
  std::optional<platform::testing::UserFoldersUnder> folders_;
  std::shared_ptr<log::testing::CapturedLog> capture_;
  shell::testing::TestApp test_;
};

}  // namespace quarvel::windows::testing
