#pragma once

// An application on the headless backend with the application's command handler installed,
// a main window whose page invokes commands as the front end does, and a capture of the records
// written through the process-wide logger.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "log/log.h"
#include "log/testing/captured_log.h"
#include "shell/app.h"
#include "shell/context.h"
#include "shell/tests/fixture.h"

namespace quarvel::app::testing {

using log::testing::CapturedLog;
using log::testing::field_of;

inline std::vector<std::string> field_keys(const log::Record& record) {
  std::vector<std::string> keys;
  for (const auto& f : record.fields) keys.push_back(f.key);
  return keys;
}

class AppCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Builder builder;
    builder.invoke_handler(app_invoke_handler)
        .on_window_event([this](const shell::Window& w, const shell::WindowEvent& e) {
          std::lock_guard lock(events_mutex_);
          window_events_.emplace_back(w.label(), e.kind);
          if (e.kind == shell::WindowEvent::Kind::close_requested) e.prevent_close();
        });
    auto built = t_.build(std::move(builder));
    ASSERT_TRUE(built.has_value()) << built.error();
    t_.open("main");
    ASSERT_TRUE(t_.app->start().has_value());
    t_.driver->pump();
  }

  [[nodiscard]] shell::InvokeResult invoke(std::string command,
                                           shell::Json args = shell::Json::object()) {
    return t_.driver->invoke_wait("main", std::move(command), std::move(args));
  }

  std::vector<std::pair<std::string, shell::WindowEvent::Kind>> window_events() {
    std::lock_guard lock(events_mutex_);
    return window_events_;
  }

  shell::testing::TestApp t_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, shell::WindowEvent::Kind>> window_events_;
};

}  // namespace quarvel::app::testing
