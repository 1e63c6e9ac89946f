// The shell's window plugin, reached as a page reaches it, on the headless backend.
#include <gtest/gtest.h>

#include "shell/core_plugins/core_plugins.h"
#include "shell/tests/fixture.h"

namespace quarvel::shell {
namespace {

using testing::TestApp;

// The two monitors share the edge at x = 1920, which belongs to the right one. Their different
// scales and sizes make a mix-up visible.
const Monitor kLeft{"left", {0, 0}, {1920, 1080}, 1.0};
const Monitor kRight{"right", {1920, 0}, {2560, 1440}, 2.0};

// Opens one window, "main", of 640 x 480 at 100,50, and calls the plugin from its page. Tests look
// at the answer, at the requests the headless backend recorded, or at both.
class WindowPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    headless::Options options;
    options.monitors = {kLeft, kRight};
    ASSERT_TRUE(t.build(Builder(), options));
    WindowConfig c;
    c.label = "main";
    c.url = WebviewUrl::app("/main");
    c.title = "Main page";
    c.inner_size = LogicalSize{640, 480};
    c.position = LogicalPosition{100, 50};
    ASSERT_TRUE(t.handle().create_window(c));
    // Creating the window causes notifications and requests of its own; they are delivered and
    // then dropped, so a test sees only what its commands cause.
    t.driver->pump();
    t.driver->clear_requests("main");
  }
  // Turns the loop once more after the answer, so that what the command caused has arrived before
  // the test reads the window's state.
  InvokeResult call(const std::string& command, Json args = Json::object()) {
    auto r = t.driver->invoke_wait("main", "plugin:window|" + command, std::move(args));
    t.driver->pump();
    return r;
  }
  // For commands that must succeed. On an error it records a failure and returns null, so the test
  // can go on.
  Json ok(const std::string& command, Json args = Json::object()) {
    auto r = call(command, std::move(args));
    EXPECT_TRUE(r) << command << ": " << r.error().dump();
    return r ? *r : Json();
  }
  // For commands that must fail with a string. An unexpected success, or an error that isn't a
  // string, gives an empty text, so the comparison fails without get() throwing.
  std::string error(const std::string& command, Json args = Json::object()) {
    auto r = call(command, std::move(args));
    EXPECT_FALSE(r) << command << " answered " << (r ? r->dump() : "");
    return r || !r.error().is_string() ? std::string() : r.error().get<std::string>();
  }
  std::vector<std::string> requests() { return t.driver->requests("main"); }
  TestApp t;
};

Json monitor_json(const Monitor& m) {
  return {{"name", m.name},
          {"position", {{"x", m.position.x}, {"y", m.position.y}}},
          {"size", {{"width", m.size.width}, {"height", m.size.height}}},
          {"scaleFactor", m.scale_factor}};
}

TEST_F(WindowPlugin, QuestionsAnswerTheWindowsState) {
  // The answers follow from SetUp and the window's defaults. At scale 1.0 the logical 640 x 480 at
  // 100,50 has the same numbers in pixels, and inner and outer geometry agree on this backend.
  const struct {
    const char* command;
    Json answer;
  } cases[] = {
      {"title", "Main page"},
      {"scale_factor", 1.0},
      {"inner_size", {{"width", 640}, {"height", 480}}},
      {"outer_size", {{"width", 640}, {"height", 480}}},
      {"inner_position", {{"x", 100}, {"y", 50}}},
      {"outer_position", {{"x", 100}, {"y", 50}}},
      {"is_visible", true},
      {"is_focused", true},
      {"is_minimized", false},
      {"is_maximized", false},
      {"is_fullscreen", false},
      {"is_decorated", true},
      {"is_resizable", true},
      {"is_maximizable", true},
      {"is_minimizable", true},
      {"is_closable", true},
      {"is_enabled", true},
      {"is_always_on_top", false},
      {"theme", "light"},
      {"get_all_windows", Json::array({"main"})},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(c.command), c.answer) << c.command;
  // Questions change nothing.
  EXPECT_TRUE(requests().empty());

  // The theme and the pointer change from the desktop's side, not through a command, so the
  // answers must follow the current state rather than the state at creation.
  t.driver->change_theme("main", Theme::dark);
  EXPECT_EQ(ok("theme"), "dark");
  t.driver->move_pointer({2000, 30});
  EXPECT_EQ(ok("cursor_position"), (Json{{"x", 2000}, {"y", 30}}));
}

TEST_F(WindowPlugin, MonitorsAreNamedPlacedAndScaled) {
  EXPECT_EQ(ok("available_monitors"), Json::array({monitor_json(kLeft), monitor_json(kRight)}));
  EXPECT_EQ(ok("primary_monitor"), monitor_json(kLeft));
  EXPECT_EQ(ok("current_monitor"), monitor_json(kLeft));
  // The right edge of a monitor is exclusive: 1920 is already the right monitor, while 1919.5 is
  // still the left. A point on neither gives null, not the nearest monitor.
  EXPECT_EQ(ok("monitor_from_point", {{"x", 1920}, {"y", 10}}), monitor_json(kRight));
  EXPECT_EQ(ok("monitor_from_point", {{"x", 1919.5}, {"y", 1079}}), monitor_json(kLeft));
  EXPECT_EQ(ok("monitor_from_point", {{"x", -1}, {"y", 0}}), Json(nullptr));
  // Mostly on the right monitor.
  ASSERT_EQ(ok("set_position", {{"value", {{"Physical", {{"x", 1800}, {"y", 0}}}}}}),
            Json(nullptr));
  // At 640 wide from x = 1800, the window has 120 pixels on the left monitor and 520 on the right.
  EXPECT_EQ(ok("current_monitor"), monitor_json(kRight));
}

TEST_F(WindowPlugin, ActsReachTheWindow) {
  // The cases run in order on one window and build on each other: the toggles depend on the
  // maximize before them, and "center" on the size set before it.
  const struct {
    const char* command;
    Json args;
    std::vector<std::string> requests;
  } cases[] = {
      {"minimize", Json::object(), {"minimize"}},
      {"maximize", Json::object(), {"maximize"}},
      {"toggle_maximize", Json::object(), {"unmaximize"}},
      {"internal_toggle_maximize", Json::object(), {"maximize"}},
      {"show", Json::object(), {"show"}},
      {"set_focus", Json::object(), {"focus"}},
      {"start_dragging", Json::object(), {"start_dragging"}},
      {"set_fullscreen", {{"value", true}}, {"fullscreen on"}},
      {"set_fullscreen", {{"value", false}}, {"fullscreen off"}},
      {"set_size",
       {{"value", {{"Physical", {{"width", 1000}, {"height", 700}}}}}},
       {"inner_size 1000x700"}},
      {"set_position",
       {{"value", {{"Physical", {{"x", -20}, {"y", 40}}}}}},
       {"outer_position -20,40"}},
      // 1920 x 1080 monitor, 1000 x 700 window.
      {"center", Json::object(), {"outer_position 460,190"}},
      {"set_badge_count",
       {{"value", 3}},
       {"badge_count 3 " + t.handle().config().identifier + ".desktop"}},
      {"set_badge_count",
       {{"value", nullptr}},
       {"badge_count none " + t.handle().config().identifier + ".desktop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (" " + c.args.dump()));
    // Each case is compared with its own requests alone, while the window's state carries over.
    t.driver->clear_requests("main");
    EXPECT_EQ(ok(c.command, c.args), Json(nullptr));
    EXPECT_EQ(requests(), c.requests);
  }
  // The state after all cases: fullscreen was switched off last, and centring gave (1920 - 1000) /
  // 2 = 460 and (1080 - 700) / 2 = 190.
  EXPECT_EQ(ok("is_fullscreen"), false);
  EXPECT_EQ(ok("inner_size"), (Json{{"width", 1000}, {"height", 700}}));
  EXPECT_EQ(ok("outer_position"), (Json{{"x", 460}, {"y", 190}}));
  // The last badge case passed null, which removes the count instead of setting it to 0.
  EXPECT_FALSE(t.driver->window("main")->badge_count);
  ASSERT_EQ(ok("set_badge_count", {{"value", 12}}), Json(nullptr));
  EXPECT_EQ(t.driver->window("main")->badge_count, 12);

  // A window the user may not resize is not maximized by a double click on the page's title bar,
  // though the page may still maximize it.
  ASSERT_TRUE(t.handle().get_window("main")->set_resizable(false));
  t.driver->clear_requests("main");
  // Doing nothing still counts as success: the page gets null and no request is recorded.
  EXPECT_EQ(ok("internal_toggle_maximize"), Json(nullptr));
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(ok("toggle_maximize"), Json(nullptr));
  // The window is still maximized from the internal toggle among the cases, so this toggle
  // restores it.
  EXPECT_EQ(requests(), std::vector<std::string>{"unmaximize"});
}

TEST_F(WindowPlugin, LogicalValuesAreTakenInTheWindowsScale) {
  // The driver changes the scale without moving the window to another monitor, so the conversions
  // below use the window's own scale.
  t.driver->change_scale("main", 2.0);
  EXPECT_EQ(ok("scale_factor"), 2.0);
  // Drops anything the change of scale itself may have recorded, because the whole list is
  // compared at the end.
  t.driver->clear_requests("main");
  ASSERT_EQ(ok("set_size", {{"value", {{"Logical", {{"width", 500.5}, {"height", 300}}}}}}),
            Json(nullptr));
  ASSERT_EQ(ok("set_position", {{"value", {{"Logical", {{"x", -10.25}, {"y", 20}}}}}}),
            Json(nullptr));
  // A sliver of a pixel is still a window.
  ASSERT_EQ(ok("set_size", {{"value", {{"Logical", {{"width", 0.1}, {"height", 0.1}}}}}}),
            Json(nullptr));
  // At scale 2, 500.5 x 300 becomes 1001 x 600. The x of -10.25 becomes -20.5 and rounds away from
  // zero to -21. A side of 0.1 becomes 0.2, which would round to 0 and is raised to 1.
  EXPECT_EQ(requests(), (std::vector<std::string>{"inner_size 1001x600", "outer_position -21,40",
                                                  "inner_size 1x1"}));
}

TEST_F(WindowPlugin, AnotherWindowIsNamedByItsLabel) {
  t.open("second", WebviewUrl::app("/second"));
  EXPECT_EQ(ok("get_all_windows"), Json::array({"main", "second"}));
  t.driver->clear_requests("second");
  // The call still comes from the page of "main"; the label alone redirects it. Without a label
  // the command means the calling window, as the two is_minimized answers show.
  ASSERT_EQ(ok("minimize", {{"label", "second"}}), Json(nullptr));
  EXPECT_EQ(t.driver->requests("second"), std::vector<std::string>{"minimize"});
  EXPECT_EQ(ok("is_minimized", {{"label", "second"}}), true);
  EXPECT_EQ(ok("is_minimized"), false);
  // A close as the user's: the window goes unless a handler keeps it.
  ASSERT_EQ(ok("close", {{"label", "second"}}), Json(nullptr));
  // No handler prevents the close here, and call() has turned the loop, so the window is already
  // gone.
  EXPECT_FALSE(t.driver->window("second"));
  EXPECT_EQ(ok("get_all_windows"), Json::array({"main"}));
  EXPECT_EQ(error("title", {{"label", "second"}}), "window `second` not found");
}

TEST_F(WindowPlugin, BadArgumentsGetClearErrors) {
  // The texts are compared whole, because they are what a page gets to see. They name the argument
  // and the command, then the reason: a missing key, a wrong type, an unknown variant or a value
  // out of range. An unknown window and a command this system lacks have messages of their own.
  const struct {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"set_size", Json::object(),
       "invalid args `value` for command `set_size`: command set_size missing required key value"},
      {"set_size",
       {{"value", {{"width", 10}, {"height", 10}}}},
       "invalid args `value` for command `set_size`: invalid type: map, expected a size tagged "
       "Logical or Physical"},
      {"set_size",
       {{"value", {{"Inches", {{"width", 10}, {"height", 10}}}}}},
       "invalid args `value` for command `set_size`: unknown variant `Inches`, expected `Logical` "
       "or `Physical`"},
      {"set_size",
       {{"value", {{"Logical", {{"width", 10}}}}}},
       "invalid args `value` for command `set_size`: missing field `height`"},
      {"set_size",
       {{"value", {{"Logical", {{"width", 1e300}, {"height", 10}}}}}},
       "invalid args `value` for command `set_size`: invalid value: floating point `1e+300`, "
       "expected width above 0 to 1000000"},
      {"set_size",
       {{"value", {{"Physical", {{"width", 0}, {"height", 10}}}}}},
       "invalid args `value` for command `set_size`: invalid value: integer `0`, expected width "
       "above 0 to 1000000"},
      {"set_size",
       {{"value", {{"Physical", {{"width", 10.5}, {"height", 10}}}}}},
       "invalid args `value` for command `set_size`: invalid type: floating point `10.5`, expected "
       "i64"},
      {"set_position",
       {{"value", {{"Physical", {{"x", 5000000000LL}, {"y", 0}}}}}},
       "invalid args `value` for command `set_position`: invalid value: integer `5000000000`, "
       "expected x from -1000000 to 1000000"},
      {"set_position",
       {{"value", {{"Logical", {{"x", 0}, {"y", -1e7}}}}}},
       "invalid args `value` for command `set_position`: invalid value: floating point "
       "`-10000000.0`, expected y from -1000000 to 1000000"},
      {"set_position",
       {{"value", {{"Logical", "here"}}}},
       "invalid args `value` for command `set_position`: invalid type: string \"here\", expected a "
       "position with x and y"},
      {"set_fullscreen",
       {{"value", "yes"}},
       "invalid args `value` for command `set_fullscreen`: invalid type: string \"yes\", expected "
       "a "
       "boolean"},
      {"set_badge_count",
       {{"value", 1.5}},
       "invalid args `value` for command `set_badge_count`: invalid type: floating point `1.5`, "
       "expected i64"},
      {"set_overlay_icon",
       {{"value", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}}},
       "invalid args `value` for command `set_overlay_icon`: an RGBA image of 1x1 needs 4 "
       "bytes, not 3"},
      {"monitor_from_point",
       {{"x", 1}},
       "invalid args `y` for command `monitor_from_point`: command monitor_from_point missing "
       "required key y"},
      {"title",
       {{"label", 7}},
       "invalid args `label` for command `title`: invalid type: integer `7`, expected a string"},
      {"show", {{"label", "nowhere"}}, "window `nowhere` not found"},
      {"activity_name", Json::object(), "activity_name is not available on this system"},
      {"scene_identifier", Json::object(), "scene_identifier is not available on this system"},
  };
  // Each case has to fail before it acts; the request list checked next would show a command that
  // changed the window first and complained afterwards.
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.command;
  // Nothing reached the window.
  EXPECT_TRUE(requests().empty()) << ::testing::PrintToString(requests());
  // The accepted counterparts of the refused icon: null, and a 1x1 image with its full 1 x 1 x 4 =
  // 4 bytes.
  EXPECT_EQ(ok("set_overlay_icon", {{"value", nullptr}}), Json(nullptr));
  EXPECT_EQ(
      ok("set_overlay_icon", {{"value", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}}}),
      Json(nullptr));
}

TEST(PixelConversion, ClampsToWhatPixelsHold) {
  // A size is clamped to what an unsigned 32-bit number holds: 2e300 becomes 4294967295, and -10
  // becomes 0 instead of wrapping round.
  EXPECT_EQ(to_physical(LogicalSize{1e300, -5}, 2.0), (PhysicalSize{4294967295u, 0}));
  // Positions are signed: 1.5e12 and -1.5e12 end at the two limits of a 32-bit integer.
  EXPECT_EQ(to_physical(LogicalPosition{1e12, -1e12}, 1.5),
            (PhysicalPosition{2147483647, -2147483648}));
  // NaN has no order, so clamping by comparison alone would not settle it; it becomes 0. The 2.5
  // shows that halves round away from zero, to 3, not to the even 2.
  EXPECT_EQ(to_physical(LogicalPosition{std::nan(""), 2.5}, 1.0), (PhysicalPosition{0, 3}));
}

}  // namespace
}  // namespace quarvel::shell
