// The window plugin on the desktop backend under Xvfb with openbox: a page asks about its
// window and changes it through the IPC bridge, and the X server shows each change.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "shell/app.h"
#include "shell/backends/gtk/gtk_backend.h"
#include "tests/e2e/gtk/page_steps.h"
#include "tests/e2e/gtk/toolkit_leaks.h"
#include "tests/e2e/gtk/tray_host.h"
#include "tests/e2e/gtk/xvfb.h"

namespace quarvel::e2e {
namespace {

using namespace std::chrono_literals;
using shell::Json;

// Both windows carry this title, so the X lookups also pass "main" or "second" to tell them apart.
const char* kTitle = "Window plugin e2e";

// Gives the page and the X server up to 20 seconds to reach a state, since a window change can
// complete after the command that asks for it is answered.
bool eventually(const std::function<bool()>& done) {
  return common::testing::eventually(done, 20s, 20ms);
}

// The commands the page may call: the window plugin's admitted ones, and the test's report.
std::set<std::string, std::less<>> allowed_keys() {
  // set_title is left out, and the test relies on that: it expects the call to be refused. A
  // command added to the steps below must be added here too, or its answer is an error object.
  std::set<std::string, std::less<>> keys{"plugin:e2e|report"};
  for (const char* name : {"activity_name",
                           "available_monitors",
                           "center",
                           "close",
                           "current_monitor",
                           "cursor_position",
                           "get_all_windows",
                           "inner_position",
                           "inner_size",
                           "internal_toggle_maximize",
                           "is_always_on_top",
                           "is_closable",
                           "is_decorated",
                           "is_enabled",
                           "is_focused",
                           "is_fullscreen",
                           "is_maximizable",
                           "is_maximized",
                           "is_minimizable",
                           "is_minimized",
                           "is_resizable",
                           "is_visible",
                           "maximize",
                           "minimize",
                           "monitor_from_point",
                           "outer_position",
                           "outer_size",
                           "primary_monitor",
                           "scale_factor",
                           "scene_identifier",
                           "set_badge_count",
                           "set_focus",
                           "set_fullscreen",
                           "set_overlay_icon",
                           "set_position",
                           "set_size",
                           "show",
                           "start_dragging",
                           "theme",
                           "title",
                           "toggle_maximize"})
    keys.insert(std::string("plugin:window|") + name);
  return keys;
}

// The application's loop runs on this thread and the steps on a worker, which asks the page
// through PageSteps and the X server through command-line tools. A failed check is noted and the
// worker goes on, so one run can show several faults; later steps still build on the window state
// that earlier ones left.
TEST(WindowPluginDesktop, APageQueriesAndChangesItsWindow) {
  // The badge count goes out on the session bus: a private one, watched by dbus-monitor.
  auto bus = TrayHost::start();
  if (!bus) GTEST_SKIP() << "no private session bus (dbus-daemon missing)";
  auto display = Xvfb::start_once();
  if (!display) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
  if (!x_tools_present() || !Xvfb::start_window_manager())
    GTEST_SKIP() << "openbox, wmctrl, xdotool or the X utilities are missing";
  use_display(*display);
  common::testing::TempDir dir("window-plugin-e2e");
  const auto monitor_log = (dir.path() / "bus.log").string();

  auto context = std::make_shared<shell::StandInContext>();
  context->allow_only(allowed_keys());
  for (const char* path : {"/main", "/second"})
    context->memory_assets().put(
        path, {std::vector<std::uint8_t>(kStepPage, kStepPage + std::strlen(kStepPage)),
               "text/html",
               {}});
  // Declared before the builder and the application, because the plugin's handler keeps a pointer
  // to it and must not outlive it.
  PageSteps steps;
  shell::Builder builder;
  auto backend = shell::make_gtk_backend();
  ASSERT_TRUE(backend);
  builder.backend(std::move(backend)).handle_signals(false).plugin(steps.plugin());

  // Lives outside the setup callback so that the test can join it after the loop has ended.
  std::thread worker;
  std::atomic<bool> ended{false};
  // Needs no lock: the worker alone adds to it, and this thread reads it after the join.
  std::vector<std::string> failures;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  builder.setup([&](shell::App& app) -> shell::Result<void> {
    shell::WindowConfig c;
    c.label = "main";
    c.url = shell::WebviewUrl::app("/main");
    c.title = kTitle;
    c.inner_size = shell::LogicalSize{500, 300};
    c.position = shell::LogicalPosition{40, 40};
    if (auto made = app.handle().create_window(c); !made) return std::unexpected(made.error());
    // The same config is reused, so the second window keeps the title and size. The first starts
    // at 40 and is 500 wide, ending near 540, which leaves the second at 600 clear of it.
    c.label = "second";
    c.url = shell::WebviewUrl::app("/second");
    c.position = shell::LogicalPosition{600, 40};
    if (auto made = app.handle().create_window(c); !made) return std::unexpected(made.error());
    // A step blocks until the page has reported, and the page's calls are served by the loop, so
    // running the steps on the loop's own thread would stall until the 30 second limit.
    worker = std::thread([&, h = app.handle()] {
      auto step = [&](const std::string& command, Json args = Json::object()) {
        return steps.step(h, "main", "plugin:window|" + command, std::move(args));
      };
      // Asks until the answer is `want`: the toolkit learns of the window manager's changes a
      // moment after the X server shows them.
      auto answers = [&](const std::string& command, const Json& want) {
        // Kept outside the poll so that a failure message shows the last answer received.
        Json got;
        bool ok = eventually([&] { return (got = step(command)) == want; });
        return std::pair{ok, command + " answered " + got.dump() + ", not " + want.dump()};
      };
      auto expect_answer = [&](const std::string& command, const Json& want) {
        auto [ok, what] = answers(command, want);
        expect(ok, what);
      };

      // A step sent before the page listens could be missed, so nothing is asked until then.
      expect(steps.ready("/main"), "the page reports ready");
      std::string xid;
      const std::string title = std::string("^") + kTitle + "$";
      expect(eventually([&] { return !(xid = x_window(title, "main", true)).empty(); }),
             "the window is mapped");

      // What the page learns matches the X server.
      expect_answer("title", kTitle);
      expect(step("get_all_windows") == Json::array({"main", "second"}), "get_all_windows");
      // The checks below compare logical sizes with X pixels one to one, which holds only at this
      // scale.
      expect_answer("scale_factor", 1.0);
      std::istringstream screen(command_output("xdotool getdisplaygeometry"));
      std::uint32_t width = 0;
      std::uint32_t height = 0;
      screen >> width >> height;
      const Json monitors = step("available_monitors");
      expect(monitors.is_array() && monitors.size() == 1, "one monitor: " + monitors.dump());
      // A failed expect does not stop the worker, so the element is read only once the array is
      // known to have it.
      if (monitors.is_array() && monitors.size() == 1) {
        const Json& m = monitors[0];
        expect(m["position"] == Json{{"x", 0}, {"y", 0}} &&
                   m["size"] == Json{{"width", width}, {"height", height}} &&
                   m["scaleFactor"] == 1.0 && m["name"].is_string(),
               "the monitor is the screen: " + m.dump());
        expect(step("primary_monitor") == m, "primary_monitor");
        expect(step("current_monitor") == m, "current_monitor");
        // Rows count from 0, so height - 1 is the last one on the screen; on a screen 800 high
        // that is 799.
        expect(step("monitor_from_point", {{"x", 10}, {"y", height - 1}}) == m,
               "monitor_from_point on the screen");
      }
      expect(step("monitor_from_point", {{"x", -5}, {"y", 0}}) == nullptr,
             "monitor_from_point off the screen");
      for (const char* flag : {"is_visible", "is_decorated", "is_resizable", "is_closable",
                               "is_enabled", "is_maximizable", "is_minimizable"})
        expect_answer(flag, true);
      // Which of the two it is depends on the desktop's settings, so either is accepted.
      const Json theme = step("theme");
      expect(theme == "light" || theme == "dark", "theme: " + theme.dump());
      command_output("xdotool mousemove 321 123");
      expect_answer("cursor_position", {{"x", 321}, {"y", 123}});

      // A title the page may not change: refused before the window sees it.
      expect(step("set_title", {{"title", "changed"}}) ==
                 Json{{"error", "Command plugin:window|set_title not allowed by ACL"}},
             "set_title is refused");
      // The refusal alone would not show that the title was left alone, so the X server is asked
      // as well. xdotool ends its line with a newline, hence the one added here.
      expect(command_output("xdotool getwindowname " + xid) == std::string(kTitle) + "\n",
             "the X title is unchanged");

      // Size and position.
      expect(step("set_size", {{"value", {{"Logical", {{"width", 640}, {"height", 360}}}}}}) ==
                 nullptr,
             "set_size answers null");
      expect(eventually([&] {
               return xwininfo_number(xid, "Width:") == 640 &&
                      xwininfo_number(xid, "Height:") == 360;
             }),
             "the X window is 640 x 360");
      expect_answer("inner_size", {{"width", 640}, {"height", 360}});
      expect(step("set_position", {{"value", {{"Physical", {{"x", 200}, {"y", 150}}}}}}) == nullptr,
             "set_position answers null");
      expect_answer("outer_position", {{"x", 200}, {"y", 150}});
      // Read after outer_position has given the new place, so these are the coordinates of the
      // finished move.
      long x = xwininfo_number(xid, "Absolute upper-left X:");
      long y = xwininfo_number(xid, "Absolute upper-left Y:");
      // The frame's corner is where the page put it; the content sits inside the frame.
      expect(x >= 200 && x < 220 && y >= 150 && y < 200,
             "the X window's content is at " + std::to_string(x) + "," + std::to_string(y));
      expect_answer("inner_position", {{"x", x}, {"y", y}});
      expect(step("center") == nullptr, "center answers null");
      expect(eventually([&] {
               // Half of the 640 x 360 set above leads from the corner to the middle. On a screen
               // 1280 wide the middle may lie anywhere from 620 to 660; the slack leaves room for
               // the frame, which can shift the content.
               long cx = xwininfo_number(xid, "Absolute upper-left X:") + 320;
               long cy = xwininfo_number(xid, "Absolute upper-left Y:") + 180;
               return std::labs(cx - width / 2) <= 20 && std::labs(cy - height / 2) <= 20;
             }),
             "the window is centred");

      // Maximized, restored, full screen, minimized and back.
      expect(step("maximize") == nullptr, "maximize answers null");
      expect(eventually(
                 [&] { return net_wm_state(xid).find("_MAXIMIZED_HORZ") != std::string::npos; }),
             "maximized on the X server: " + net_wm_state(xid));
      expect_answer("is_maximized", true);
      expect(step("toggle_maximize") == nullptr, "toggle_maximize answers null");
      // Searched without the suffix, so both the horizontal and the vertical state must be gone.
      expect(eventually([&] { return net_wm_state(xid).find("_MAXIMIZED") == std::string::npos; }),
             "restored on the X server: " + net_wm_state(xid));
      expect_answer("is_maximized", false);
      expect(step("set_fullscreen", {{"value", true}}) == nullptr, "set_fullscreen answers");
      expect(eventually([&] { return net_wm_state(xid).find("_FULLSCREEN") != std::string::npos; }),
             "full screen on the X server: " + net_wm_state(xid));
      expect_answer("is_fullscreen", true);
      expect(step("set_fullscreen", {{"value", false}}) == nullptr, "set_fullscreen answers");
      expect(eventually([&] { return net_wm_state(xid).find("_FULLSCREEN") == std::string::npos; }),
             "full screen left: " + net_wm_state(xid));
      expect(step("minimize") == nullptr, "minimize answers null");
      expect(eventually([&] { return !viewable(xid); }), "minimized: the window is not viewable");
      expect_answer("is_minimized", true);
      // The page is allowed no separate command to undo minimizing, so set_focus is what must
      // bring the window back.
      expect(step("set_focus") == nullptr, "set_focus answers null");
      expect(eventually([&] { return viewable(xid); }), "focused: the window is back");
      expect_answer("is_minimized", false);

      // The launcher badge, as the bus carries it. The count is sent again until the monitor,
      // started alongside, has seen it.
      {
        // Runs in the background with its output redirected, so the call need not wait for it. The
        // monitor is ended after 30 seconds, beyond the 20 that the poll may take.
        command_output("timeout 30 dbus-monitor --session \"type='signal',member='Update'\" > '" +
                       monitor_log + "' 2>&1 &");
        bool answered = true;
        expect(eventually([&] {
                 // Once a call fails, answered stays false and the poll stops at once; the test of
                 // answered after it then turns that into a failure.
                 answered = answered && step("set_badge_count", {{"value", 7}}) == nullptr;
                 std::ifstream in(monitor_log);
                 std::string text((std::istreambuf_iterator<char>(in)), {});
                 return !answered || (text.find("int64 7") != std::string::npos &&
                                      text.find("count-visible") != std::string::npos);
               }) &&
                   answered,
               "the badge count is on the bus");
      }

      // The page closes another window by its label, then its own, the last: the application
      // ends. The answer to the last close has nowhere to go.
      std::string second;
      // Without this check a lookup that never finds the window would pass the wait for it to
      // vanish.
      expect(!(second = x_window(title, "second")).empty(), "the second window is there");
      expect(step("close", {{"label", "second"}}) == nullptr, "close answers null");
      expect(eventually([&] { return x_window(title, "second").empty(); }),
             "the second window is gone");
      expect_answer("get_all_windows", Json::array({"main"}));
      // Sent without waiting, since step() would sit out its 30 seconds for an answer.
      steps.send(h, "main", "plugin:window|close", Json::object());
      // If the last close does not end the loop, exit code 3 does, and the check on run() fails
      // instead of hanging.
      if (!eventually([&] { return ended.load(); })) h.exit(3);
    });
    return {};
  });
  auto app = builder.build(context);
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(app->run({}), 0);
  // Set before the join, because the worker waits for it; the other way round it would wait 20
  // seconds and then call exit on an application that has already ended.
  ended = true;
  if (worker.joinable()) worker.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(x_window(std::string("^") + kTitle + "$", "main").empty());
}

}  // namespace
}  // namespace quarvel::e2e
