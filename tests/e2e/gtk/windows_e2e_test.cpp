// The windows plugin on the desktop backend under Xvfb with openbox managing the screen: a page
// calls the window commands through the IPC bridge and the X server shows their effect; then
// the built program is closed, started a second time, started again as a user would, and
// restarted from its page.

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "platform/environment.h"
#include "plugins/windows/src/windows.h"
#include "shell/app.h"
#include "shell/backends/gtk/gtk_backend.h"
#include "shell/plugins/ready_made.h"
#include "shell/plugins/window_state.h"
#include "tests/e2e/gtk/page_steps.h"
#include "tests/e2e/gtk/toolkit_leaks.h"
#include "tests/e2e/gtk/xvfb.h"
#include "tests/e2e/quarvel_process.h"

namespace quarvel::e2e {
namespace {

using shell::Json;
using namespace std::chrono_literals;

// The X window of one of the program's windows.
std::string x_window(const std::string& label, bool visible_only = false) {
  return e2e::x_window("^Tessivar$", label, visible_only);
}

class WindowsDesktopTest : public QuarvelProcessTest {
 protected:
  void SetUp() override {
    QuarvelProcessTest::SetUp();
    auto display = Xvfb::start_once();
    if (!display) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    if (!x_tools_present() || !Xvfb::start_window_manager())
      GTEST_SKIP() << "openbox, wmctrl, xdotool or the X utilities are missing";
    display_ = *display;
    use_display(display_);
    platform::set_env("XDG_DATA_HOME", (root_ / "data").string());
  }

  void TearDown() override {
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  }

  // The program as a desktop session runs it: on the display, with a session bus of its own.
  std::vector<std::string> desktop_env() {
    if (bus_address_.empty()) {
      std::istringstream out(
          command_output("dbus-daemon --session --fork --print-address=1 "
                         "--print-pid=1 2>/dev/null"));
      std::string pid;
      std::getline(out, bus_address_);
      std::getline(out, pid);
      bus_pid_ = static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
    }
    return {"DISPLAY=" + display_, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
            "DBUS_SESSION_BUS_ADDRESS=" + bus_address_};
  }

  // Has the main page run one command of the windows plugin and answers what it got.
  Json step(const shell::AppHandle& app, const std::string& command, Json args) {
    return steps_.step(app, "main", "plugin:windows|" + command, std::move(args));
  }

  std::string display_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  PageSteps steps_;
};

TEST_F(WindowsDesktopTest, PageCommandsShowOnTheXServer) {
  auto context = std::make_shared<shell::StandInContext>();
  for (const char* path : {"/main", "/indicator"})
    context->memory_assets().put(
        path, {std::vector<std::uint8_t>(kStepPage, kStepPage + std::strlen(kStepPage)),
               "text/html",
               {}});
  shell::Builder builder;
  auto backend = shell::make_gtk_backend();
  ASSERT_TRUE(backend);
  builder.backend(std::move(backend))
      .handle_signals(false)
      .plugin(steps_.plugin())
      .plugin(shell::plugins::window_state())
      .plugin(windows::windows_plugin_init())
      .on_window_event(windows::handle_window_event);
  std::thread worker;
  std::vector<std::string> failures;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  builder.setup([&](shell::App& app) -> shell::Result<void> {
    auto shown = windows::show_window(app.handle(), windows::QuarvelWindow::Main);
    if (!shown) return std::unexpected(shown.error().to_string());
    worker = std::thread([&, h = app.handle()] {
      const auto main_w = Json{{"type", "main"}};
      const auto indicator = Json{{"type", "indicator"}};
      expect(steps_.ready("/main"), "the main page reports ready");
      std::string main_x;
      expect(eventually([&] { return !(main_x = x_window("main", true)).empty(); }),
             "the main window is mapped");
      expect(eventually([&] { return xwininfo_number(main_x, "Width:") == 1200; }),
             "the main window is 1200 wide");

      expect(step(h, "window_set_floating", {{"window", main_w}, {"v", true}}) == nullptr,
             "window_set_floating answers null");
      expect(eventually([&] { return net_wm_state(main_x).find("_ABOVE") != std::string::npos; }),
             "the main window is kept above: " + net_wm_state(main_x));
      expect(step(h, "window_set_dock_visibility", {{"window", main_w}, {"visible", false}}) ==
                 nullptr,
             "window_set_dock_visibility answers null");
      expect(eventually(
                 [&] { return net_wm_state(main_x).find("_SKIP_TASKBAR") != std::string::npos; }),
             "the main window skips the taskbar: " + net_wm_state(main_x));

      expect(step(h, "window_show", {{"window", indicator}}) == nullptr, "window_show answers");
      std::string ind_x;
      expect(eventually([&] { return !(ind_x = x_window("indicator", true)).empty(); }),
             "the indicator is mapped");
      expect(eventually([&] {
               auto s = net_wm_state(ind_x);
               return s.find("_ABOVE") != std::string::npos &&
                      s.find("_SKIP_TASKBAR") != std::string::npos;
             }),
             "the indicator floats without taskbar button: " + net_wm_state(ind_x));
      // 1280 x 800 screen: bottom centre, 50 px above the bottom edge.
      expect(eventually([&] {
               return xwininfo_number(ind_x, "Absolute upper-left X:") == 500 &&
                      xwininfo_number(ind_x, "Absolute upper-left Y:") == 716;
             }),
             "the indicator sits at the bottom centre");
      expect(step(h, "window_position", {{"window", indicator}, {"pos", "left-half"}}) == nullptr,
             "window_position answers");
      expect(eventually([&] {
               return xwininfo_number(ind_x, "Absolute upper-left X:") == 360 &&
                      xwininfo_number(ind_x, "Absolute upper-left Y:") == 383;
             }),
             "the indicator moved to the left half");

      expect(step(h, "window_hide", {{"window", main_w}}) == nullptr, "window_hide answers");
      expect(eventually([&] { return !viewable(main_x); }), "the main window is hidden");
      expect(step(h, "window_is_visible", {{"window", main_w}}) == false, "hidden reads false");
      expect(step(h, "window_show", {{"window", main_w}}) == nullptr, "window_show answers");
      expect(eventually([&] { return viewable(main_x); }), "the main window is shown again");

      expect(step(h, "window_close", {{"window", indicator}}) == nullptr, "window_close answers");
      expect(eventually([&] { return x_window("indicator").empty(); }), "the indicator is gone");

      std::string error;
      const std::string shot = (root_ / "shot.png").string();
      expect(screenshot_png(display_, shot, error).has_value(), "screenshot: " + error);
      expect(png_colour_count(shot) > 1, "the page is drawn");
      h.exit(0);
    });
    return {};
  });
  auto app = builder.build(context);
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(app->run({}), 0);
  if (worker.joinable()) worker.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
}

TEST_F(WindowsDesktopTest, TheProgramHidesOnCloseComesBackAndKeepsItsSize) {
  auto first = spawn("first", {}, desktop_env());
  std::string main_x;
  ASSERT_TRUE(eventually([&] { return !(main_x = x_window("main", true)).empty(); }, 60s))
      << first->stderr_text();

  // The window manager's close hides the window; the program keeps running. The close is sent
  // once the manager lists the window: a request for a window it has not taken is dropped.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", std::strtoul(main_x.c_str(), nullptr, 10));
  ASSERT_TRUE(
      eventually([&] { return command_output("wmctrl -l").find(hex) != std::string::npos; }));
  ASSERT_EQ(command_output("wmctrl -i -c " + main_x + " && echo ok"), "ok\n");
  ASSERT_TRUE(eventually([&] { return !viewable(main_x); }));
  ASSERT_TRUE(first->running()) << "the program ended: " << first->stderr_text();

  // A second start shows it again and ends.
  auto second = spawn("second", {}, desktop_env());
  EXPECT_EQ(second->wait(30s), 0) << second->stderr_text();
  ASSERT_TRUE(eventually([&] { return viewable(main_x); }));

  command_output("xdotool windowsize " + main_x + " 1100 760");
  ASSERT_TRUE(eventually([&] {
    return xwininfo_number(main_x, "Width:") == 1100 && xwininfo_number(main_x, "Height:") == 760;
  }));
  ASSERT_EQ(::kill(first->pid, SIGTERM), 0);
  EXPECT_EQ(first->wait(30s), 0) << first->stderr_text();
  const fs::path state =
      root_ / "home" / ".local/share" / quarvel::build::kIdentifier / ".window-state.json";
  ASSERT_TRUE(fs::exists(state));
  auto saved = shell::window_state::parse(read_file(state));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  ASSERT_TRUE(saved->contains("main"));
  EXPECT_EQ(saved->at("main").width, 1100u);
  EXPECT_EQ(saved->at("main").height, 760u);

  // Started again, the main window has its saved size (and is centred on the screen).
  auto again = spawn("again", {}, desktop_env());
  std::string again_x;
  ASSERT_TRUE(eventually([&] { return !(again_x = x_window("main", true)).empty(); }, 60s))
      << again->stderr_text();
  EXPECT_TRUE(eventually([&] {
    return xwininfo_number(again_x, "Width:") == 1100 && xwininfo_number(again_x, "Height:") == 760;
  })) << command_output("xwininfo -id " + again_x);
  ASSERT_EQ(::kill(again->pid, SIGTERM), 0);
  EXPECT_EQ(again->wait(30s), 0);
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

// The agent pids the program's log names, in order.
std::vector<pid_t> agents_spawned(const std::string& out) {
  static const std::string kSpawned = "Agent process spawned: pid=Some(";
  std::vector<pid_t> pids;
  for (auto at = out.find(kSpawned); at != std::string::npos; at = out.find(kSpawned, at + 1))
    pids.push_back(static_cast<pid_t>(std::stoi(out.substr(at + kSpawned.size()))));
  return pids;
}

TEST_F(WindowsDesktopTest, RestartStartsANewProcessWithTheSameArgumentsAndStopsTheOldAgent) {
  const std::vector<std::string> args = {"--from-test", "two words"};
  auto env = desktop_env();
  env.push_back(kAgentOutlivesParent);  // each agent ends only when its run ends it
  auto first = spawn("first", args, env);
  std::string main_x;
  ASSERT_TRUE(eventually([&] { return !(main_x = x_window("main", true)).empty(); }, 60s))
      << first->stderr_text();
  ASSERT_TRUE(eventually([&] {
    const auto out = first->stdout_text();
    return out.find("front end loaded") != std::string::npos && agents_spawned(out).size() == 1 &&
           out.find("Agent started successfully") != std::string::npos;
  })) << first->stdout_text();
  const pid_t old_agent = agents_spawned(first->stdout_text()).front();
  KillAtEnd old_left;
  old_left.pid = old_agent;
  ASSERT_TRUE(process_running(old_agent));

  // The stand-in front end's third button, in its fixed bar at the top of the page.
  command_output("xdotool mousemove --window " + main_x + " 288 20 click 1");
  EXPECT_EQ(first->wait(60s), 0) << "stderr:\n"
                                 << first->stderr_text() << "\nstdout:\n"
                                 << first->stdout_text();
  EXPECT_FALSE(process_running(old_agent)) << "the old run's agent was left behind";

  // The new run writes to the same output; its agent's parent is the new process.
  pid_t new_agent = -1;
  ASSERT_TRUE(eventually(
      [&] {
        auto pids = agents_spawned(first->stdout_text());
        if (pids.size() < 2) return false;
        new_agent = pids.back();
        return first->stdout_text().rfind("Agent started successfully") >
               first->stdout_text().rfind("Agent process spawned");
      },
      60s))
      << first->stdout_text();
  KillAtEnd new_left;
  new_left.pid = new_agent;
  const pid_t again = parent_of(new_agent);
  ASSERT_GT(again, 1);
  EXPECT_NE(again, first->pid);
  std::string expected = std::string(QUARVEL_BINARY) + '\0';
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(read_file("/proc/" + std::to_string(again) + "/cmdline"), expected);
  EXPECT_TRUE(process_running(new_agent));

  // It is a first instance with a window of its own; it ends as any run does.
  EXPECT_TRUE(eventually([&] { return !x_window("main", true).empty(); }, 60s));
  ASSERT_EQ(::kill(again, SIGTERM), 0);
  EXPECT_TRUE(
      eventually([&] { return !process_running(again) && !process_running(new_agent); }, 30s));
}

}  // namespace
}  // namespace quarvel::e2e
