// The shell's own plugins as the front end uses them on the desktop backend: a page of the
// application listens through the event plugin and opens the in-app browser's child view on a
// loopback site; the view's load reports come back to it through the application's page-load
// handler, and the remote page in the view reaches nothing of the application.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/context/shell_context.h"
#include "app/lib.h"
#include "common/testing/temp_dir.h"
#include "shell/app.h"
#include "shell/backends/gtk/gtk_backend.h"
#include "tests/e2e/gtk/remote_site.h"
#include "tests/e2e/gtk/run_watched.h"
#include "tests/e2e/gtk/toolkit_leaks.h"
#include "tests/e2e/gtk/tray_host.h"
#include "tests/e2e/gtk/xvfb.h"

namespace quarvel::e2e {
namespace {

using shell::Json;
using namespace std::chrono_literals;

const char* kPage = R"(<!doctype html><html><body style="background:#5a2a7f">core plugins
<script src="/core.js"></script></body></html>)";

// Both listeners are in place before anything can raise their events, so no load report is missed.
// `settle` turns a rejection into a value, which lets a refused call be reported like any other.
// `done` resolves on the first payload with `loading` false; if none comes, no report is sent and
// the run ends by the watchdog. The size is read before the changes and again after them, and the
// list of views before and after the close.
const char* kScript = R"JS(
"use strict";
const ipc = window.__QUARVEL_IPC__;
const remote = new URLSearchParams(location.search).get("remote");
const settle = (p) => p.then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, value: e }));
const report = (body) => ipc.invoke("plugin:e2e|report", body);
(async () => {
  const loading = [];
  const notes = [];
  let finished;
  const done = new Promise((resolve) => (finished = resolve));
  await ipc.invoke("plugin:event|listen", {
    event: "prismark-browser-loading-changed",
    target: { kind: "Any" },
    handler: ipc.channel((e) => {
      loading.push(e.payload);
      if (e.payload.loading === false) finished();
    }),
  });
  await ipc.invoke("plugin:event|listen", {
    event: "e2e-note",
    target: { kind: "Window", label: "main" },
    handler: ipc.channel((e) => notes.push(e.payload)),
  });
  await ipc.invoke("plugin:event|emit", { event: "e2e-note", payload: "from the page" });
  const refused = await settle(ipc.invoke("plugin:webview|create_webview", {
    windowLabel: "main",
    options: { label: "refused", url: "file:///etc/passwd", x: 0, y: 0, width: 10, height: 10 },
  }));
  const created = await settle(ipc.invoke("plugin:webview|create_webview", {
    windowLabel: "main",
    options: { label: "prismark-browser-content-abc", url: remote, x: 20, y: 30, width: 320, height: 200 },
  }));
  await done;
  const label = "prismark-browser-content-abc";
  const on = (command, args) => settle(ipc.invoke("plugin:webview|" + command, { label, ...args }));
  const size = await on("webview_size");
  const all = await settle(ipc.invoke("plugin:webview|get_all_webviews", {}));
  const changes = [
    await on("set_webview_position", { value: { Logical: { x: 5, y: 6 } } }),
    await on("set_webview_size", { value: { Physical: { width: 100, height: 80 } } }),
    await on("webview_hide"),
    await on("webview_show"),
  ];
  const placed = [await on("webview_position"), await on("webview_size")];
  const closed = await on("webview_close");
  const left = await settle(ipc.invoke("plugin:webview|get_all_webviews", {}));
  await report({ loading, notes, refused, created, size, all, changes, placed, closed, left });
})();
)JS";

// The site shown in the child view: it reports what of the application it can reach.
const char* kRemotePage = R"(<!doctype html><html><body style="background:#1040c0">remote<script>
const handlers = window.webkit && window.webkit.messageHandlers;
const r = {
  ipc: typeof window.__QUARVEL_IPC__,
  channel: typeof (handlers && handlers.quarvel),
};
const x = new XMLHttpRequest();
x.open("GET", "/report?" + encodeURIComponent(JSON.stringify(r)), false);
x.send();
</script></body></html>)";

// The front end's view of the shell: everything it asks goes through the application's own
// allowed-command table.
const char* kFrontEndScript = R"JS(
"use strict";
const ipc = window.__QUARVEL_IPC__;
const remote = new URLSearchParams(location.search).get("remote");
const call = (command, args) => ipc.invoke(command, args || {});
const settle = (p) => p.then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, value: e }));
const report = (body) => ipc.invoke("plugin:e2e|report", body);
// Window changes land when the window system has made them.
async function until(ask, done) {
  let last;
  for (let i = 0; i < 200; i++) {
    last = await ask();
    if (done(last)) return last;
    await new Promise((r) => setTimeout(r, 25));
  }
  return last;
}
(async () => {
  const r = {};
  try {
    const loading = [];
    let finished;
    const loaded = new Promise((resolve) => (finished = resolve));
    r.listener = await call("plugin:event|listen", {
      event: "prismark-browser-loading-changed",
      target: { kind: "Any" },
      handler: ipc.channel((e) => {
        loading.push(e.payload);
        if (e.payload.loading === false) finished();
      }),
    });

    r.title = await call("plugin:window|title");
    r.scale = await call("plugin:window|scale_factor");
    r.monitors = await call("plugin:window|available_monitors");
    r.current = await call("plugin:window|current_monitor");
    await call("plugin:window|set_size", { value: { Logical: { width: 520, height: 410 } } });
    r.size = await until(() => call("plugin:window|inner_size"), (s) => s.width === 520 && s.height === 410);
    await call("plugin:window|set_position", { value: { Physical: { x: 40, y: 50 } } });
    r.position = await until(() => call("plugin:window|outer_position"), (p) => p.x === 40 && p.y === 50);
    r.setTitle = await settle(call("plugin:window|set_title", { value: "no" }));

    await call("plugin:webview|create_webview", {
      windowLabel: "main",
      options: { label: "prismark-main-browser-content-notes", url: remote, x: 0, y: 0, width: 300, height: 200 },
    });
    await loaded;
    r.loading = loading;
    r.webviews = await call("plugin:webview|get_all_webviews");

    const icon = await call("plugin:image|new", {
      rgba: Array.from({ length: 8 * 8 * 4 }, (_, i) => (i % 4 === 3 ? 255 : 200)), width: 8, height: 8,
    });
    const [open] = await call("plugin:menu|new", { kind: "MenuItem", options: { id: "open", text: "Open Quarvel" } });
    const [menu] = await call("plugin:menu|new", { kind: "Menu", options: { items: [[open, "MenuItem"]] } });
    r.tray = await call("plugin:tray|new", { options: { id: "front-end", icon, menu: [menu, "Menu"], tooltip: "Quarvel" } });
  } catch (e) {
    r.failed = String(e);
  }
  await report(r);
})();
)JS";

// The application's context, with the test's pages in place of the embedded front end and one
// more command, through which the page reports.
class FrontEndContext : public shell::Context {
 public:
  // Shares ownership of the real context, since the calls below are forwarded to it for as long as
  // the application holds this wrapper.
  explicit FrontEndContext(std::shared_ptr<const shell::Context> real) : real_(std::move(real)) {}
  // The store behind `assets()`, open for writing; a test fills it before the run.
  shell::MemoryAssets& pages() { return pages_; }

  const shell::AppConfig& config() const override { return real_->config(); }
  // The real context's assets are not consulted: a path that was not put into `pages_` does not
  // fall back to the embedded front end.
  const shell::AssetProvider& assets() const override { return pages_; }
  // Only the exact report key is granted here. Any other key gets the real context's answer,
  // refusals included, which is what lets the test see `set_title` turned down.
  shell::Result<shell::Grant> admit(std::string_view key,
                                    const shell::Caller& caller) const override {
    if (key == "plugin:e2e|report") return shell::Grant{};
    return real_->admit(key, caller);
  }
  Json plugin_config(std::string_view plugin) const override {
    return real_->plugin_config(plugin);
  }
  std::optional<shell::Image> default_window_icon() const override {
    return real_->default_window_icon();
  }

 private:
  std::shared_ptr<const shell::Context> real_;
  shell::MemoryAssets pages_;
};

// The display and the tray host are static and shared by the suite, as starting them is costly
// state outside a single test; the context, the reports and the worker belong to one test, for
// which gtest makes a new fixture object.
class CorePluginsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a display `display_` stays empty and `host_` null. `SetUp` and the tray test read
    // these two as the signs to skip.
    if (auto display = Xvfb::start_once()) {
      display_ = *display;
      use_display(display_);
      // A panel's side of the tray, on a session bus of the test's own.
      host_ = TrayHost::start();
    }
  }
  // Ends the tray host with the suite instead of leaving it to the destruction of statics at
  // process exit.
  static void TearDownTestSuite() { host_.reset(); }
  void SetUp() override {
    // A skip in `SetUp` also keeps the test body from running, so nothing below touches the
    // toolkit without a display.
    if (display_.empty())
      GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(shell::gtk_display_available()) << "cannot open the display " << display_;
    // The assets are stored under the bare path, while the windows open `/main?remote=...`: the
    // query is for the script alone. `strlen` leaves the literal's closing zero byte out of the
    // body.
    context_->memory_assets().put(
        "/main", {std::vector<std::uint8_t>(kPage, kPage + std::strlen(kPage)), "text/html", {}});
    context_->memory_assets().put(
        "/core.js", {std::vector<std::uint8_t>(kScript, kScript + std::strlen(kScript)),
                     "text/javascript",
                     {}});
  }

  // The page's report ends the run, after `on_report` when one is set.
  shell::Plugin report_plugin() {
    // The name forms the first half of the key the pages call: `e2e` and `report` make
    // `plugin:e2e|report`.
    shell::PluginSpec spec{.name = "e2e"};
    // Captures the fixture by pointer, which holds because the application lives inside `run()`
    // and is gone before the fixture is.
    spec.invoke_handler = [this](shell::Invoke& inv) {
      if (inv.command() != "report") return false;
      {
        // The lock covers the append only. Held any longer, it would deadlock a callback that
        // takes `mutex_` itself.
        std::lock_guard lock(mutex_);
        reports_.push_back(inv.args());
      }
      // The page is answered before the exit is asked for, so its call is not left open by the
      // handler.
      inv.resolve(nullptr);
      if (on_report_)
        on_report_(inv.app());
      else
        inv.app().exit(0);
      return true;
    };
    return *shell::Plugin::create(std::move(spec));
  }

  // Runs the application on the desktop backend until it exits; a watchdog ends a hung run.
  int run(shell::Builder& b, shell::SetupHook setup,
          const std::shared_ptr<const shell::Context>& context = nullptr) {
    // gtest's `ASSERT_` macros need a function returning void; here each `EXPECT_` is followed by
    // its own return of -1, which a test sees as a failed exit code.
    auto backend = shell::make_gtk_backend();
    EXPECT_TRUE(backend);
    if (!backend) return -1;
    b.backend(std::move(backend))
        .handle_signals(false)
        .plugin(report_plugin())
        .setup(std::move(setup));
    // A null context means the fixture's own, with the pages that `SetUp` stored.
    auto app = b.build(context ? context : context_);
    EXPECT_TRUE(app) << (app ? "" : app.error());
    if (!app) return -1;
    int code = run_watched(*app);
    // The worker writes to locals of the test, so it must finish before the test reads them. A
    // `std::thread` still joinable when destroyed would also terminate the process.
    if (worker_.joinable()) worker_.join();
    return code;
  }

  static inline std::string display_;
  static inline std::unique_ptr<TrayHost> host_;
  // Left empty, the first report ends the run with code 0. When set, the callback takes over the
  // duty to call `exit`.
  std::function<void(const shell::AppHandle&)> on_report_;
  // Room for one worker per run: assigning over a thread that is still joinable terminates the
  // process.
  std::thread worker_;
  std::shared_ptr<shell::StandInContext> context_ = std::make_shared<shell::StandInContext>();
  // Guards `reports_` during the run; the tests read it without the lock once `run()` has
  // returned.
  std::mutex mutex_;
  std::vector<Json> reports_;
};

TEST_F(CorePluginsE2E, APageOpensTheInAppBrowserAndHearsItsLoadReports) {
  RemoteSite site(std::map<std::string, std::string>{{"/site.html", kRemotePage}});
  ASSERT_TRUE(site.ok());
  // These locals are captured by reference in the handlers below and read after `run()`, so they
  // have to outlive the application.
  std::vector<std::string> loads;
  int native_notes = 0;
  shell::Builder b;
  // Records the event, then forwards it. The forwarding is essential: the application's handler is
  // what produces the loading events, and without them the page would wait for `done` and never
  // report.
  b.on_page_load([&](const shell::Webview& v, const shell::PageLoadEvent& e) {
    loads.push_back(v.label() +
                    (e.kind == shell::PageLoadEvent::Kind::started ? " started" : " finished"));
    app::on_page_load(v, e);
  });
  int code = run(b, [&](shell::App& app) -> shell::Result<void> {
    // Counts how often the page's note arrives at a listener on the application handle, beside the
    // page's own listener on window `main`.
    app.handle().listen("e2e-note", [&](const shell::Event&) { ++native_notes; });
    shell::WindowConfig c;
    c.label = "main";
    // The site's address reaches the script as the `remote` parameter of the query.
    c.url = shell::WebviewUrl::app("/main?remote=" + site.url("/site.html"));
    // Large enough to hold the child view whole: placed at 20, 30 with a size of 320 x 200, it
    // ends at 340, 230.
    c.inner_size = shell::LogicalSize{640, 480};
    auto w = app.handle().create_window(std::move(c));
    // A failed window creation becomes the setup's own failure, with the same error text.
    if (!w) return std::unexpected(w.error());
    return {};
  });
  ASSERT_EQ(code, 0);
  // Checked before the first element is taken; a run that ended without a report stops here.
  ASSERT_EQ(reports_.size(), 1u);
  const Json& r = reports_[0];
  // One start and one finish, in that order, and nothing else. The module id is the tail of the
  // view's label: `prismark-browser-content-abc` gives `abc`. The list is sent with the final
  // report, so an extra event during the later steps would show up too.
  EXPECT_EQ(r["loading"], (Json{{{"loading", true}, {"moduleId", "abc"}},
                                {{"loading", false}, {"moduleId", "abc"}}}))
      << r.dump();
  EXPECT_EQ(r["notes"], Json::array({"from the page"}));
  // The page's emit is heard once by the listener bound to window `main` and not at all by the
  // native one.
  EXPECT_EQ(native_notes, 0);
  // A `file:` address is rejected, and the list of views checked further down has no `refused`
  // entry, so the attempt left no view behind.
  EXPECT_EQ(r["refused"]["ok"], false);
  EXPECT_EQ(r["created"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["size"], (Json{{"ok", true}, {"value", {{"width", 320}, {"height", 200}}}}));
  EXPECT_EQ(r["all"]["value"],
            (Json{{{"windowLabel", "main"}, {"label", "main"}},
                  {{"windowLabel", "main"}, {"label", "prismark-browser-content-abc"}}}));
  // Looks for the one entry instead of comparing the whole list, since the main page's own loads
  // are recorded in it as well.
  EXPECT_NE(std::find(loads.begin(), loads.end(), "prismark-browser-content-abc finished"),
            loads.end());
  const Json null_answer = {{"ok", true}, {"value", nullptr}};
  EXPECT_EQ(r["changes"], Json::array({null_answer, null_answer, null_answer, null_answer}));
  // The position was set in logical and the size in physical units. Both read back unchanged
  // because at a scale of 1 the two units coincide.
  EXPECT_EQ(r["placed"],
            Json::array({Json{{"ok", true}, {"value", {{"x", 5}, {"y", 6}}}},
                         Json{{"ok", true}, {"value", {{"width", 100}, {"height", 80}}}}}));
  EXPECT_EQ(r["closed"], null_answer);
  // With the child closed, the window's own view is the one that remains.
  EXPECT_EQ(r["left"]["value"], (Json{{{"windowLabel", "main"}, {"label", "main"}}}));
  // The remote page ran in the child view and found no way to the application.
  ASSERT_TRUE(site.wait_reports(1, 10s));
  // `typeof` gives the string "undefined" both for a missing object and for a missing handler on
  // an existing one, so the two fields read the same whichever way the access is absent.
  EXPECT_EQ(Json::parse(site.reports()[0]), (Json{{"ipc", "undefined"}, {"channel", "undefined"}}));
}

TEST_F(CorePluginsE2E, TheFrontEndListensDrivesItsWindowBrowsesAndBuildsItsTray) {
  // The display may be there while the tray host is not; then this test alone is skipped.
  if (!host_) GTEST_SKIP() << "no private session bus with a tray host (dbus-daemon missing)";
  RemoteSite site(std::map<std::string, std::string>{{"/site.html", kRemotePage}});
  ASSERT_TRUE(site.ok());
  // Declared ahead of the context and the options that refer to it, so the directory is removed
  // after they are destroyed.
  common::testing::TempDir home("quarvel-front-end");
  context::ShellContextOptions options;
  // Answers for `HOME` and reports every other variable as unset, so the machine's own settings do
  // not reach the context through this lookup.
  options.env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return home.path().string();
    return std::nullopt;
  };
  auto real = context::make_shell_context(app::assets::embedded_assets(), options);
  ASSERT_TRUE(real) << real.error();
  auto front_end = std::make_shared<FrontEndContext>(*real);
  // The same two paths as in `SetUp`, in this context's own store: `kPage` loads `/core.js`, which
  // here is the front end's script.
  front_end->pages().put(
      "/main", {std::vector<std::uint8_t>(kPage, kPage + std::strlen(kPage)), "text/html", {}});
  front_end->pages().put(
      "/core.js",
      {std::vector<std::uint8_t>(kFrontEndScript, kFrontEndScript + std::strlen(kFrontEndScript)),
       "text/javascript",
       {}});

  // What a panel shows of the tray the page built.
  Json layout;
  // The tray is inspected while the application still runs, as it has to answer the menu query;
  // the waiting is therefore moved to another thread. The handle is copied because the reference
  // ends with the callback, while the captured locals last until `run()` has joined the worker.
  on_report_ = [&](const shell::AppHandle& app) {
    worker_ = std::thread([&, app] {
      auto item = host_->wait_item(20s);
      // Code 3 tells a tray that never appeared from other failures; `layout` is then still null.
      if (!item) return app.exit(3);
      auto got = host_->menu_layout(item->first, item->second);
      // On failure the error text takes the place of the layout. It has no `children`, so the
      // later check fails and prints it.
      layout = got ? *got : Json(got.error());
      app.exit(0);
    });
  };
  shell::Builder b;
  b.on_page_load(app::on_page_load);
  const int code = run(
      b,
      [&](shell::App& app) -> shell::Result<void> {
        shell::WindowConfig c;
        c.label = "main";
        c.title = "Quarvel front end";
        c.url = shell::WebviewUrl::app("/main?remote=" + site.url("/site.html"));
        c.inner_size = shell::LogicalSize{640, 480};
        auto w = app.handle().create_window(std::move(c));
        if (!w) return std::unexpected(w.error());
        return {};
      },
      front_end);
  // The report is examined before the exit code, so a script failure shows its own message first.
  ASSERT_EQ(reports_.size(), 1u);
  const Json& r = reports_[0];
  // The script catches its exceptions and reports them as `failed`, with the fields after the
  // failing step absent. `r` is const, and `[]` with a missing key is undefined there, so this
  // check comes before the fields are read.
  ASSERT_FALSE(r.contains("failed")) << r.dump();
  EXPECT_EQ(code, 0) << layout.dump();

  EXPECT_TRUE(r["listener"].is_number_unsigned()) << r.dump();
  EXPECT_EQ(r["title"], "Quarvel front end");
  EXPECT_EQ(r["scale"], 1.0);
  ASSERT_TRUE(r["monitors"].is_array() && !r["monitors"].empty()) << r.dump();
  EXPECT_EQ(r["current"], r["monitors"][0]);
  // The script asks up to 200 times with 25 ms between, about 5 seconds, and returns the last
  // answer even if it never matched; a failure thus prints the real size. The logical 520 x 410
  // compares directly at scale 1.
  EXPECT_EQ(r["size"], (Json{{"width", 520}, {"height", 410}}));
  EXPECT_EQ(r["position"], (Json{{"x", 40}, {"y", 50}}));
  // The refusal comes from the real command table through `admit`. The script wraps this call in
  // `settle`; otherwise the rejection would land in `failed` and end the scenario early.
  EXPECT_EQ(r["setTitle"],
            (Json{{"ok", false}, {"value", "Command plugin:window|set_title not allowed by ACL"}}));
  // Another label prefix, the same rule: `prismark-main-browser-content-notes` yields `notes`.
  EXPECT_EQ(r["loading"], (Json{{{"loading", true}, {"moduleId", "notes"}},
                                {{"loading", false}, {"moduleId", "notes"}}}));
  EXPECT_EQ(r["webviews"],
            (Json{{{"windowLabel", "main"}, {"label", "main"}},
                  {{"windowLabel", "main"}, {"label", "prismark-main-browser-content-notes"}}}));
  ASSERT_TRUE(r["tray"].is_array()) << r.dump();
  // The second element of the answer is the id the page chose.
  EXPECT_EQ(r["tray"][1], "front-end");
  ASSERT_TRUE(layout.contains("children")) << layout.dump();
  // Read back from the panel's side, the menu holds just the item the page built.
  ASSERT_EQ(layout["children"].size(), 1u) << layout.dump();
  EXPECT_EQ(layout["children"][0]["label"], "Open Quarvel");
  ASSERT_TRUE(site.wait_reports(1, 10s));
  EXPECT_EQ(Json::parse(site.reports()[0]), (Json{{"ipc", "undefined"}, {"channel", "undefined"}}));
}

}  // namespace
}  // namespace quarvel::e2e
