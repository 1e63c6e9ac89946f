/*
 * Gives tests of the built-in plugins an application built with a default Builder and a window
 * `main`, with helpers that send a command and wait for its answer. `ok` and `error` both go
 * through `call` and unpack its result, reporting a test failure when the command ended the other
 * way. EnvGuard stands apart: it records values when it is made, so a test must make it before it
 * changes a variable.
 */
#pragma once

// The shell's own plugins on an application of the test's own, reached as a page reaches them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "shell/core_plugins/core_plugins.h"
#include "shell/tests/fixture.h"

namespace quarvel::shell::testing {

// Puts the variables back as they were when it goes.
class EnvGuard {
 public:
  explicit EnvGuard(const std::vector<std::string>& names) {
    for (const auto& n : names) saved_.emplace_back(n, platform::get_env(n));
  }
  ~EnvGuard() {
    // A variable that had no value is unset again, not set to an empty text.
    for (const auto& [n, v] : saved_) (void)(v ? platform::set_env(n, *v) : platform::unset_env(n));
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class CorePlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t.build(Builder()));
    t.open("main");
  }
  [[nodiscard]] InvokeResult call(const std::string& command, Json args = Json::object(),
                                  const std::string& webview = "main") {
    return t.driver->invoke_wait(webview, command, std::move(args));
  }
  Json ok(const std::string& command, Json args = Json::object(),
          const std::string& webview = "main") {
    auto r = call(command, std::move(args), webview);
    EXPECT_TRUE(r) << command << ": " << r.error().dump();
    return r ? *r : Json();
  }
  std::string error(const std::string& command, Json args = Json::object(),
                    const std::string& webview = "main") {
    auto r = call(command, std::move(args), webview);
    EXPECT_FALSE(r) << command << " answered " << (r ? r->dump() : "");
    // An empty text means either a success, reported just above, or an error that is not a string.
    return r || !r.error().is_string() ? std::string() : r.error().get<std::string>();
  }
  TestApp t;
};

}  // namespace quarvel::shell::testing
