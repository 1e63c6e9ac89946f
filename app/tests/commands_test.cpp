/*
 * Drives the application's command handler from the page of a headless main window and compares
 * whole answers, values and error texts alike. Tests of content go through the fixture's invoke(),
 * which hands back the finished result. Tests of timing call the driver directly and keep the
 * future, so they can see whether an answer is there before the loop is pumped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/tests/commands_fixture.h"

namespace quarvel::app {
namespace {

using shell::Json;
using testing::AppCommandsTest;

std::string describe(const shell::InvokeResult& r) {
  return r.has_value() ? "ok " + r->dump() : "error " + r.error().dump();
}

// Lookup neither trims nor folds case, and a known name with something before or after it is still
// unknown. The error repeats the name as it was sent: " frontend_log" gives "Command  frontend_log
// not found", with two spaces.
TEST_F(AppCommandsTest, NamesAreMatchedExactly) {
  for (const char* name :
       {"Frontend_log", "frontend_log ", " frontend_log", "FRONTEND_LOG", "frontend",
        "socket_raw_log_is_enabled2", "prismark_open_module", "plugin_frontend_log", ""}) {
    auto r = invoke(name);
    ASSERT_FALSE(r.has_value()) << "'" << name << "': " << describe(r);
    EXPECT_EQ(r.error(), Json(std::string("Command ") + name + " not found"));
  }
}

struct Case {
  const char* command;
  Json args;
  shell::InvokeResult expected;
};

// Arguments are checked before the feature's state matters: a text `line` is accepted and answered
// with null, while 5 is an error although nothing would be logged. A wrong key counts as a missing
// one, so sending `lines` to the single append reports `line`. Keys a command does not know are
// ignored, which is why `enabled: true` still answers false.
TEST_F(AppCommandsTest, SocketRawLogCommandsAreOffButStillCheckTheirArguments) {
  const std::string append_type =
      "invalid args `line` for command `socket_raw_log_append`: invalid type: integer `5`, "
      "expected a string";
  const std::string append_missing =
      "invalid args `line` for command `socket_raw_log_append`: command socket_raw_log_append "
      "missing required key line";
  const std::string batch_prefix =
      "invalid args `lines` for command `socket_raw_log_append_batch`: ";
  const std::vector<Case> cases = {
      {"socket_raw_log_append", {{"line", "a raw line"}}, Json(nullptr)},
      {"socket_raw_log_append", {{"line", ""}}, Json(nullptr)},
      {"socket_raw_log_append", {{"line", 5}}, std::unexpected(Json(append_type))},
      {"socket_raw_log_append", Json::object(), std::unexpected(Json(append_missing))},
      {"socket_raw_log_append", {{"lines", "x"}}, std::unexpected(Json(append_missing))},
      {"socket_raw_log_append_batch", {{"lines", Json::array()}}, Json(nullptr)},
      {"socket_raw_log_append_batch", {{"lines", {"a", "b"}}}, Json(nullptr)},
      {"socket_raw_log_append_batch",
       {{"lines", "a"}},
       std::unexpected(Json(batch_prefix + "invalid type: string \"a\", expected a sequence"))},
      {"socket_raw_log_append_batch",
       {{"lines", {"a", 1}}},
       std::unexpected(Json(batch_prefix + "invalid type: integer `1`, expected a string"))},
      {"socket_raw_log_append_batch", Json::object(),
       std::unexpected(
           Json(batch_prefix + "command socket_raw_log_append_batch missing required key lines"))},
      {"socket_raw_log_is_enabled", Json::object(), Json(false)},
      {"socket_raw_log_is_enabled", {{"enabled", true}, {"line", 3}}, Json(false)},
      {"socket_raw_log_reveal_current_file", Json::object(),
       std::unexpected(Json("SOCKET_RAW_LOG_DISABLED"))},
      {"socket_raw_log_reveal_current_file",
       {{"path", "/tmp/x.log"}},
       std::unexpected(Json("SOCKET_RAW_LOG_DISABLED"))},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args);
    EXPECT_EQ(r, c.expected) << c.command << " " << c.args.dump() << " -> " << describe(r);
  }
}

TEST_F(AppCommandsTest, QuickCommandsAnswerBeforeTheHandlerReturns) {
  // No pumping: the answer must already be there when invoke() comes back.
  for (const char* name : {"socket_raw_log_is_enabled", "socket_raw_log_reveal_current_file"}) {
    auto answer = t_.driver->invoke("main", name);
    // A wait of zero only polls: it reports ready when the answer was set during invoke() and
    // gives a later answer no time to arrive.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << name;
  }
  auto logged =
      t_.driver->invoke("main", "frontend_log",
                        Json{{"req", {{"level", "info"}, {"target", "t"}, {"message", "m"}}}});
  EXPECT_EQ(logged.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST_F(AppCommandsTest, ModuleWindowCommandAnswersLaterFromATask) {
  auto answer =
      t_.driver->invoke("main", "prismark_open_module_window", Json{{"moduleId", "notes"}});
  // The handler has returned; the window only comes into being when the loop runs the task's
  // request, so neither the answer nor the window exists yet.
  EXPECT_NE(answer.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
  EXPECT_FALSE(t_.driver->window("prismark-module-notes").has_value());

  // The predicate must not block, because the same thread pumps the loop that creates the window.
  // Once the answer is ready the window has to exist already, so the page may use it as soon as
  // the command succeeds.
  ASSERT_TRUE(t_.driver->pump_until(
      [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(answer.get(), shell::InvokeResult(Json(nullptr)));
  EXPECT_TRUE(t_.driver->window("prismark-module-notes").has_value());
}

}  // namespace
}  // namespace quarvel::app
