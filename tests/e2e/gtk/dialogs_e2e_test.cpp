// The desktop's dialogs and the suppressed web-view defaults on the desktop backend, under a
// private Xvfb with openbox: a page opens a message and a file chooser, which appear on the
// screen and are answered with xdotool as a user would; real key presses and a right click
// reach a page whose default actions are turned off.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/testing/temp_dir.h"
#include "shell/app.h"
#include "shell/backends/gtk/gtk_backend.h"
#include "shell/plugins/ready_made.h"
#include "tests/e2e/gtk/toolkit_leaks.h"
#include "tests/e2e/gtk/xvfb.h"

namespace quarvel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the scenario named in the query; each result goes to the native side as a report.
const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>dialogs</title></head>
<body style="margin:0;height:100vh;background:#305080;color:#fff;font:32px sans-serif">dialogs
<script>
const ipc = window.__QUARVEL_IPC__;
const query = new URLSearchParams(location.search);
const report = (body) => ipc.invoke("plugin:e2e|report", body);
const settle = (p) => p.then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, value: String(e) }));
const scenarios = {
  async dialogs() {
    const r = {};
    r.message = await settle(ipc.invoke("plugin:dialog|message",
      { message: "Quarvel asks something.", title: "Quarvel message", buttons: "OkCancel" }));
    await report({ step: "message", result: r.message });
    r.open = await settle(ipc.invoke("plugin:dialog|open", { options: {
      title: "Quarvel open", defaultPath: query.get("dir"),
      filters: [{ name: "Text", extensions: ["txt"] }] } }));
    await report({ step: "open", result: r.open });
    alert("From alert");
    r.confirm = await settle(confirm("Really?"));
    await report({ step: "done", result: r });
  },
  async defaults() {
    const seen = [];
    document.addEventListener("keydown", (e) => seen.push({ key: e.key, ctrl: e.ctrlKey, prevented: e.defaultPrevented }));
    document.addEventListener("contextmenu", (e) => seen.push({ key: "contextmenu", prevented: e.defaultPrevented }));
    const drop = new Event("drop", { bubbles: true, cancelable: true });
    const dropped = document.body.dispatchEvent(drop);
    window.print();
    ipc.listen("e2e:report-now", () => report({ seen, dropAllowed: dropped }));
    await report({ ready: true });
  },
};
scenarios[query.get("scenario")]();
</script></body></html>)";

std::string command_output(const std::string& command) {
  return e2e::command_output(command);
}

bool tools_present() {
  for (const char* tool : {"xdotool", "import"})
    if (command_output(std::string("command -v ") + tool).empty()) return false;
  return true;
}

// The X window with this exact title, once it is shown; empty when none appears in time.
std::string wait_for_window(const std::string& title) {
  for (int i = 0; i < 600; ++i) {
    std::istringstream ids(
        command_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
    std::string id;
    if (std::getline(ids, id) && !id.empty()) return id;
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

class DialogsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto display = e2e::Xvfb::start_once();
    if (!display) return;
    display_ = *display;
    e2e::use_display(display_);
    // The file chooser keeps its settings; a test has no settings service to keep them in.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
  }

  void SetUp() override {
    if (display_.empty())
      GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    if (!tools_present() || !e2e::Xvfb::start_window_manager())
      GTEST_SKIP() << "openbox, xdotool or ImageMagick is missing";
    ASSERT_TRUE(gtk_display_available());
    context_ = std::make_shared<StandInContext>();
    context_->allow_only(
        {"plugin:e2e|report", "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"});
    context_->memory_assets().put(
        "/main", {std::vector<std::uint8_t>(kPage, kPage + std::strlen(kPage)), "text/html", {}});
  }

  Plugin report_plugin() {
    PluginSpec spec{.name = "e2e"};
    spec.invoke_handler = [this](Invoke& inv) {
      if (inv.command() != "report") return false;
      inv.resolve(nullptr);
      {
        std::lock_guard lock(mutex_);
        reports_.push_back(inv.args());
      }
      cv_.notify_all();
      return true;
    };
    return *Plugin::create(std::move(spec));
  }

  std::optional<Json> wait_report(const std::function<bool(const Json&)>& match) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    cv_.wait_for(lock, 60s, [&] {
      for (const auto& r : reports_)
        if (match(r)) found = r;
      return found.has_value();
    });
    return found;
  }

  // Runs the page on the desktop backend while `user` acts on the screen from another thread;
  // the application ends when `user` returns.
  void run(const std::string& path, const std::function<void(const AppHandle&)>& user) {
    auto backend = make_gtk_backend();
    ASSERT_TRUE(backend);
    Builder b;
    b.backend(std::move(backend))
        .handle_signals(false)
        .plugin(plugins::dialog())
        .plugin(plugins::prevent_default())
        .plugin(report_plugin())
        .setup([path](App& app) -> Result<void> {
          WindowConfig c;
          c.label = "main";
          c.title = "Quarvel dialogs";
          c.url = WebviewUrl::app(path);
          c.inner_size = LogicalSize{640, 480};
          auto w = app.handle().create_window(std::move(c));
          if (!w) return std::unexpected(w.error());
          return {};
        });
    auto app = b.build(context_);
    ASSERT_TRUE(app) << app.error();
    std::thread acting([&, h = app->handle()] {
      user(h);
      h.exit(0);
    });
    EXPECT_EQ(app->run({}), 0);
    acting.join();
  }

  static inline std::string display_;
  std::shared_ptr<StandInContext> context_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> reports_;
};

TEST_F(DialogsE2E, AMessageAndAnOpenDialogAppearAndTakeTheUsersAnswers) {
  common::testing::TempDir dir("quarvel-dialogs");
  const fs::path chosen = dir.path() / "notes.txt";
  std::ofstream(chosen) << "notes";
  std::ofstream(dir.path() / "other.bin") << "x";
  const fs::path shots = dir.path() / "shots";
  fs::create_directories(shots);

  run("/main?scenario=dialogs&dir=" + dir.path().string(), [&](const AppHandle&) {
    // The message: shown over its window, answered with the keyboard's default button.
    const std::string message = wait_for_window("Quarvel message");
    ASSERT_FALSE(message.empty()) << "no message dialog appeared";
    command_output("import -window root " + (shots / "message.png").string());
    command_output("xdotool windowactivate --sync " + message + " key --clearmodifiers Return");
    ASSERT_TRUE(wait_report([](const Json& r) { return r.value("step", "") == "message"; }));

    // The file chooser: starts in the given folder; the user types the file's name.
    const std::string open = wait_for_window("Quarvel open");
    ASSERT_FALSE(open.empty()) << "no file dialog appeared";
    command_output("import -window root " + (shots / "open.png").string());
    command_output("xdotool windowactivate --sync " + open + " key --clearmodifiers ctrl+l");
    command_output("xdotool type --delay 20 '" + chosen.string() + "'");
    command_output("xdotool key --clearmodifiers Return");
    ASSERT_TRUE(wait_report([](const Json& r) { return r.value("step", "") == "open"; }));

    // alert() becomes a message of the same plugin.
    const std::string alert = wait_for_window("Quarvel");
    ASSERT_FALSE(alert.empty()) << "alert showed no message";
    command_output("xdotool windowactivate --sync " + alert + " key --clearmodifiers Escape");
    ASSERT_TRUE(wait_report([](const Json& r) { return r.value("step", "") == "done"; }));
  });

  auto message = wait_report([](const Json& r) { return r.value("step", "") == "message"; });
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["result"], (Json{{"ok", true}, {"value", "Ok"}}));
  auto open = wait_report([](const Json& r) { return r.value("step", "") == "open"; });
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["result"], (Json{{"ok", true}, {"value", chosen.string()}}));
  auto done = wait_report([](const Json& r) { return r.value("step", "") == "done"; });
  ASSERT_TRUE(done);
  // confirm() asks a command the application does not admit.
  EXPECT_EQ((*done)["result"]["confirm"],
            (Json{{"ok", false}, {"value", "Command plugin:dialog|confirm not allowed by ACL"}}));
  for (const char* shot : {"message.png", "open.png"})
    EXPECT_GT(e2e::png_colour_count((shots / shot).string()), 2) << shot;
}

TEST_F(DialogsE2E, RealKeysAndRightClicksReachThePageWithTheirDefaultsTurnedOff) {
  std::optional<Json> seen;
  run("/main?scenario=defaults", [&](const AppHandle& app) {
    ASSERT_TRUE(wait_report([](const Json& r) { return r.contains("ready"); }));
    const std::string window = wait_for_window("Quarvel dialogs");
    ASSERT_FALSE(window.empty());
    command_output("xdotool windowactivate --sync " + window);
    command_output("xdotool mousemove --window " + window + " 200 200 click 1");
    for (const char* keys : {"ctrl+r", "F5", "ctrl+f", "F3", "ctrl+p", "a"})
      command_output(std::string("xdotool key --clearmodifiers ") + keys);
    command_output("xdotool mousemove --window " + window + " 220 220 click 3");
    command_output("xdotool key --clearmodifiers Escape");
    // The page reports what it saw once the native side asks, after the input above.
    std::this_thread::sleep_for(300ms);
    (void)app.emit("e2e:report-now", nullptr);
    seen = wait_report([](const Json& r) { return r.contains("seen"); });
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["dropAllowed"], false) << "a drop the page takes no part in is refused";
  Json expected = Json::array();
  for (const char* key : {"r", "F5", "f", "F3", "p"})
    expected.push_back(Json{{"key", key}, {"prevented", true}});
  expected.push_back(Json{{"key", "a"}, {"prevented", false}});
  expected.push_back(Json{{"key", "contextmenu"}, {"prevented", true}});
  // No context menu opened to take the keyboard: the page gets the Escape meant to close it.
  expected.push_back(Json{{"key", "Escape"}, {"prevented", false}});
  Json got = Json::array();
  for (const auto& e : (*seen)["seen"]) {
    if (e["key"] == "Control_L" || e["key"] == "Control") continue;
    got.push_back(Json{{"key", e["key"]}, {"prevented", e["prevented"]}});
  }
  EXPECT_EQ(got, expected) << (*seen)["seen"].dump();
}

}  // namespace
}  // namespace quarvel::shell
