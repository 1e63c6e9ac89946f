// A page builds a tray icon with its menu through the image, menu and tray commands under a
// private X server; a tray host on a private session bus reads the exported menu and clicks
// it, and the page hears the clicks as events.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "shell/app.h"
#include "shell/backends/gtk/gtk_backend.h"
#include "tests/e2e/gtk/run_watched.h"
#include "tests/e2e/gtk/toolkit_leaks.h"
#include "tests/e2e/gtk/tray_host.h"
#include "tests/e2e/gtk/xvfb.h"

namespace quarvel::shell {
namespace {

using namespace std::chrono_literals;

// The script is named by path, so SetUp must store it as "/tray.js" for the page to find it.
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><script src="/tray.js"></script></body></html>)";

// The page keeps what its handlers hear and reports it when the host has clicked twice.
const char* kScript = R"JS(
"use strict";
const ipc = window.__QUARVEL_IPC__;
const heard = [];
const report = (body) => ipc.invoke("plugin:e2e|report", body);
const hear = (what) => {
  heard.push(what);
  if (heard.length === 2) report({ heard });
};
(async () => {
  try {
    await ipc.listen("menu:activated", (e) => hear(e.payload.id));
    const icon = await ipc.invoke("plugin:image|new", {
      rgba: Array.from({ length: 16 * 16 * 4 }, (_, i) => (i % 4 === 3 ? 255 : 40 * (i % 4))),
      width: 16, height: 16,
    });
    const item = async (kind, options) => {
      const [rid] = await ipc.invoke("plugin:menu|new", { kind, options });
      return [rid, kind];
    };
    const open = await item("MenuItem", { id: "open", text: "Open window" });
    const mute = await item("Check", { id: "mute", text: "Mute", checked: false });
    const line = await item("Predefined", { item: "Separator" });
    const more = await item("Submenu", { text: "More", items: [{ id: "about", text: "About" }] });
    const menu = await item("Menu", { items: [open, mute, line, more] });
    const [tray, id] = await ipc.invoke("plugin:tray|new", {
      options: { id: "page-tray", icon, menu, tooltip: "Quarvel" } });
    await ipc.invoke("plugin:menu|set_text", { rid: open[0], kind: "MenuItem", text: "Open" });
    await report({ ready: true, id, size: await ipc.invoke("plugin:image|size", { rid: icon }) });
  } catch (e) {
    await report({ failed: String(e) });
  }
})();
)JS";

// Holds one run of the page: the plugin gathers its reports on one side, the worker drives the
// tray host on the other, and both write their results under mutex_. The exit code tells where a
// run ended: 0 after both clicks were heard, 2 for a failed script, 3 for no tray item, 4 for no
// layout, 5 for a failed click, 99 from the watchdog and -1 when the application could not be
// built.
class TrayMenuE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = e2e::Xvfb::start_once();
    if (!display) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    ::setenv("DISPLAY", display->c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    // Started before the application exists, so that its tray code finds the private bus in the
    // environment rather than the desktop's.
    host_ = e2e::TrayHost::start();
    if (!host_) GTEST_SKIP() << "no private session bus with a tray host (dbus-daemon missing)";
    ASSERT_TRUE(gtk_display_available());
    // These are the six commands the script invokes by name. Without one of them, other than the
    // report itself, the script would end in a "failed" report and exit code 2.
    context_->allow_only({"plugin:e2e|report", "plugin:image|new", "plugin:image|size",
                          "plugin:menu|new", "plugin:menu|set_text", "plugin:tray|new"});
    context_->memory_assets().put(
        "/main", {std::vector<std::uint8_t>(kPage, kPage + std::strlen(kPage)), "text/html", {}});
    context_->memory_assets().put(
        "/tray.js", {std::vector<std::uint8_t>(kScript, kScript + std::strlen(kScript)),
                     "text/javascript",
                     {}});
  }

  Plugin e2e_plugin() {
    PluginSpec spec{.name = "e2e"};
    spec.invoke_handler = [this](Invoke& inv) {
      if (inv.command() != "report") return false;
      inv.resolve(nullptr);
      const Json& body = inv.args();
      {
        std::lock_guard lock(mutex_);
        reports_.push_back(body);
      }
      on_report(inv.app(), body);
      return true;
    };
    return *Plugin::create(std::move(spec));
  }

  // The host acts away from the loop, as a panel in another process would.
  void on_report(const AppHandle& app, const Json& body) {
    if (!body.contains("ready")) return app.exit(body.contains("heard") ? 0 : 2);
    // The page must report ready only once, since assigning to worker_ while it is joinable ends
    // the process. The handle is copied because the thread outlives this call.
    worker_ = std::thread([this, app] {
      auto item = host_->wait_item(20s);
      if (!item) return app.exit(3);
      auto layout = host_->menu_layout(item->first, item->second);
      {
        std::lock_guard lock(mutex_);
        // On failure the error text takes the layout's place, so the test's message for a bad exit
        // code shows it.
        layout_ = layout ? *layout : Json(layout.error());
      }
      if (!layout) return app.exit(4);
      // Mute goes first because the page records clicks in order and the test expects "mute"
      // before "open". The second label is the new one: the page reports ready only after set_text
      // was answered.
      for (const char* label : {"Mute", "Open"})
        if (auto clicked = host_->click(item->first, item->second, label); !clicked) {
          ADD_FAILURE() << clicked.error();
          return app.exit(5);
        }
    });
  }

  int run() {
    Builder b;
    auto backend = make_gtk_backend();
    if (!backend) return -1;
    b.backend(std::move(backend)).handle_signals(false).plugin(e2e_plugin());
    b.setup([](App& app) -> Result<void> {
      WindowConfig c;
      c.label = "main";
      c.url = WebviewUrl::app("/main");
      c.inner_size = LogicalSize{320, 240};
      auto w = app.handle().create_window(std::move(c));
      if (!w) return std::unexpected(w.error());
      return {};
    });
    auto app = b.build(context_);
    EXPECT_TRUE(app) << (app ? "" : app.error());
    if (!app) return -1;
    int code = quarvel::e2e::run_watched(*app);
    // The page's last report can end the loop while click() is still returning, and a joinable
    // thread must not reach its destructor.
    if (worker_.joinable()) worker_.join();
    return code;
  }

  std::shared_ptr<StandInContext> context_ = std::make_shared<StandInContext>();
  std::unique_ptr<e2e::TrayHost> host_;
  std::thread worker_;
  std::mutex mutex_;
  std::vector<Json> reports_;
  Json layout_;
};

TEST_F(TrayMenuE2E, APageBuildsATrayMenuThatAPanelShowsAndClicks) {
  const int code = run();
  // Taken only after run(), because the report handler and the worker need the mutex while the
  // loop runs.
  std::lock_guard lock(mutex_);
  ASSERT_FALSE(reports_.empty());
  // Checked before the exit code, so a script error is shown in its own words rather than as code
  // 2.
  ASSERT_FALSE(reports_[0].contains("failed")) << reports_[0];
  EXPECT_EQ(reports_[0]["id"], "page-tray");
  EXPECT_EQ(reports_[0]["size"], (Json{{"width", 16}, {"height", 16}}));
  ASSERT_EQ(code, 0) << layout_.dump();

  // What the panel shows: the items in order, the renamed one, the check mark, the submenu.
  ASSERT_TRUE(layout_.contains("children")) << layout_;
  const Json& top = layout_["children"];
  ASSERT_EQ(top.size(), 4u) << layout_;
  EXPECT_EQ(top[0]["label"], "Open");
  EXPECT_EQ(top[1]["label"], "Mute");
  // The layout was read before the clicks, so Mute still has the state it was created with.
  EXPECT_EQ(top[1]["checked"], false);
  EXPECT_EQ(top[2]["type"], "separator");
  EXPECT_EQ(top[3]["label"], "More");
  ASSERT_TRUE(top[3].contains("children")) << top[3];
  EXPECT_EQ(top[3]["children"][0]["label"], "About");

  ASSERT_EQ(reports_.size(), 2u);
  // The host clicks by label and the page hears ids, so this also shows that renaming "Open
  // window" to "Open" left the id "open" alone.
  EXPECT_EQ(reports_[1]["heard"], Json({"mute", "open"}));
}

}  // namespace
}  // namespace quarvel::shell
