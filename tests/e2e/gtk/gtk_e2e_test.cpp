// The desktop backend end to end: an application on the GTK backend under a private Xvfb, with
// real JavaScript in real WebKitGTK views calling real commands through the IPC bridge.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "plugins/misc/src/clipboard.h"
#include "shell/app.h"
#include "shell/args.h"
#include "shell/backends/gtk/gtk_backend.h"
#include "shell/channel.h"
#include "tests/e2e/gtk/remote_site.h"
#include "tests/e2e/gtk/run_watched.h"
#include "tests/e2e/gtk/toolkit_leaks.h"
#include "tests/e2e/gtk/xvfb.h"

namespace quarvel::shell {
namespace {

using namespace std::chrono_literals;

// Upper bound for one wait on a window event, a site report or a finalised object. A wait that
// runs out becomes a failed expectation or a nonzero exit code, so the test says which step got
// stuck.
constexpr auto kWait = 30s;  // only reached when something is broken

// The page itself holds no test code: it loads "/e2e.js", which must be stored under exactly that
// path. White text on a flat red ground gives the screenshot test more than one colour to find.
const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>e2e</title>
<style>html,body{margin:0;height:100%;background:#c0182a;color:#fff;font:48px sans-serif}</style>
</head><body><h1 id="t">Quarvel e2e</h1><script src="/e2e.js"></script></body></html>)";

const char* kScript = R"JS(
"use strict";
const ipc = window.__QUARVEL_IPC__;
const scenario = new URLSearchParams(location.search).get("scenario");
function settle(p) {
  return p.then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, value: e }));
}
function report(body) { return ipc.invoke("plugin:e2e|report", body); }
const scenarios = {
  async invoke() {
    const r = {};
    r.echo = await settle(ipc.invoke("plugin:e2e|echo", { text: "h\u00e9llo \u2028 </script>" }));
    r.refused = await settle(ipc.invoke("plugin:e2e|secret", {}));
    r.unknown = await settle(ipc.invoke("plugin:e2e|nosuch", {}));
    r.bare = await settle(ipc.invoke("nosuch_command", {}));
    r.later = await settle(ipc.invoke("plugin:e2e|later", { n: 41 }));
    r.bytes = await settle(ipc.invoke("plugin:e2e|bytes", new Uint8Array([0, 1, 255])));
    const many = await Promise.all(
      Array.from({ length: 40 }, (_, i) => settle(ipc.invoke("plugin:e2e|echo", { text: "n" + i }))));
    r.many = many.map((m) => (m.ok ? m.value.text : "error"));
    await report(r);
  },
  async events() {
    const heard = [];
    await ipc.listen("e2e:ping", (e) => {
      heard.push(e.payload);
      report({ heard });
    });
    const unlisten = await ipc.listen("e2e:dropped", () => heard.push("dropped"));
    unlisten();
    await report({ listening: true });
  },
  async channel() {
    const got = [];
    let ch;
    try {
      ch = ipc.channel((m) => got.push(m));
    } catch (e) {
      await report({ error: String(e) });
      return;
    }
    const answer = await settle(ipc.invoke("plugin:e2e|stream", { n: 60, onProgress: ch }));
    const start = Date.now();
    while (got.length < 60 && Date.now() - start < 10000) await new Promise((r) => setTimeout(r, 10));
    const refused = await settle(ipc.invoke("plugin:e2e|stream", { n: 1, onProgress: "no" }));
    await report({ answer, got, refused });
  },
  async paint() {
    requestAnimationFrame(() => requestAnimationFrame(() => report({ painted: true })));
  },
  async ready() {
    await report({ ready: true });
  },
  // A frame of this origin calls through this page's bridge; a frame of another site (its URL in
  // "remote") reports what it reached to its own server.
  async frames() {
    const own = await settle(ipc.invoke("plugin:e2e|echo", { text: "own" }));
    const same = await new Promise((done) => {
      window.frameDone = done;
      const f = document.createElement("iframe");
      f.src = "/frame";
      document.body.appendChild(f);
    });
    const f = document.createElement("iframe");
    f.src = new URLSearchParams(location.search).get("remote");
    document.body.appendChild(f);
    await report({ own, same });
  },
  async hold() {
    await report({ held: await settle(ipc.invoke("plugin:e2e|held", {})) });
  },
  async assets() {
    const urls = JSON.parse(new URLSearchParams(location.search).get("urls"));
    const r = {};
    for (const [name, url] of Object.entries(urls)) {
      try {
        const res = await fetch(url);
        const body = new Uint8Array(await res.arrayBuffer());
        r[name] = { status: res.status, type: res.headers.get("content-type"), bytes: Array.from(body) };
      } catch (e) {
        r[name] = { failed: String(e) };
      }
    }
    const img = new Image();
    r.image = await new Promise((done) => {
      img.onload = () => done(img.naturalWidth + "x" + img.naturalHeight);
      img.onerror = () => done("error");
      img.src = urls.image;
    });
    await report(r);
  },
};
if (!ipc) document.title = "no bridge";
else scenarios[scenario]();
)JS";

// A page of another site: it reports what it can reach to its own server.
const char* kRemotePage = R"(<!doctype html><html><body style="background:#1040c0">remote<script>
function send(r) {
  const x = new XMLHttpRequest();
  x.open("GET", "/report?" + encodeURIComponent(JSON.stringify(r)), false);
  x.send();
}
(async () => {
  const r = {
    ipc: typeof window.__QUARVEL_IPC__,
    channel: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarvel),
  };
  try {
    const res = await fetch("quarvel-app://localhost/main");
    r.asset = "status " + res.status;
  } catch (e) {
    r.asset = "blocked";
  }
  send(r);
})();
</script></body></html>)";

// A frame of the application's own origin, inside its page.
const char* kSameOriginFrame = R"(<!doctype html><html><body>frame<script>
parent.__QUARVEL_IPC__.invoke("plugin:e2e|echo", { text: "same" })
  .then((v) => parent.frameDone({ ok: true, value: v }), (e) => parent.frameDone({ ok: false, value: e }));
</script></body></html>)";

// A frame of another site inside the application's page: it posts calls on the message channel
// itself, bare and with a made-up prefix, and tries the page's bridge.
const char* kCrossOriginFrame = R"(<!doctype html><html><body>other<script>
function send(r) {
  const x = new XMLHttpRequest();
  x.open("GET", "/report?" + encodeURIComponent(JSON.stringify(r)), false);
  x.send();
}
(async () => {
  const r = {};
  try {
    r.bridge = typeof parent.__QUARVEL_IPC__;
  } catch (e) {
    r.bridge = "blocked";
  }
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarvel;
  r.answers = [];
  if (channel) {
    const call = JSON.stringify({ id: 1, cmd: "plugin:e2e|echo", args: { text: "forged" } });
    for (const text of [call, "00000000-0000-4000-8000-000000000000" + call]) {
      try {
        r.answers.push(JSON.parse(await channel.postMessage(text)));
      } catch (e) {
        r.answers.push("failed: " + e);
      }
    }
  }
  send(r);
})();
</script></body></html>)";

// A remote page loaded into a window's own view: it forges a call on the channel, reads the
// call's reply, and sets the hook through which events would reach it.
const char* kForgePage = R"(<!doctype html><html><body>forge<script>
function send(r) {
  const x = new XMLHttpRequest();
  x.open("GET", "/report?" + encodeURIComponent(JSON.stringify(r)), false);
  x.send();
}
window.__QUARVEL_IPC_NATIVE__ = {
  dispatch(name, payload) { send({ leaked: name }); },
};
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarvel;
if (channel)
  channel.postMessage(JSON.stringify({ id: 1, cmd: "plugin:e2e|echo", args: { text: "forged" } }))
      .then(reply => { const [ok, value] = JSON.parse(reply); send({ answer: { ok, value } }); },
            e => send({ answer: "failed: " + e }));
else send({ answer: "no channel" });
</script></body></html>)";

// A page of another site that tries to read a local file through the asset protocol, by script
// and as an image; the file's URL follows "#".
const char* kAssetProbePage = R"(<!doctype html><html><body>probe<script>
function send(r) {
  const x = new XMLHttpRequest();
  x.open("GET", "/report?" + encodeURIComponent(JSON.stringify(r)), false);
  x.send();
}
(async () => {
  const url = decodeURIComponent(location.hash.slice(1));
  const r = {};
  try {
    const res = await fetch(url);
    r.fetch = "status " + res.status + " " + (await res.text()).length;
  } catch (e) {
    r.fetch = "blocked";
  }
  r.image = await new Promise((done) => {
    const img = new Image();
    img.onload = () => done("loaded");
    img.onerror = () => done("error");
    img.src = url;
  });
  send(r);
})();
</script></body></html>)";

// The stand-in context with an asset-protocol scope of one folder (none until set) that counts
// its checks, and an image media type for ".svg" files.
class E2EContext : public StandInContext {
 public:
  // Call it before the application runs: scope_ has no lock. The folder must be spelled as the
  // files to be checked are, with symbolic links resolved alike, because the check compares path
  // text.
  void set_asset_scope(std::filesystem::path folder) { scope_ = std::move(folder); }
  int scope_checks() const { return scope_checks_; }

  // Hands out the wrapper in place of the base class's own provider, so that media types come from
  // Typed while the content still comes from memory_assets().
  const AssetProvider& assets() const override { return typed_; }
  bool asset_protocol_allows(const std::filesystem::path& file) const override {
    // Counted before the empty-scope return, so a refused check counts as well. The asset test
    // relies on this to tell a request that was checked and refused from one that never got as far
    // as the check.
    ++scope_checks_;
    if (scope_.empty()) return false;
    // Works on path elements without touching the disk. With the scope /t/inside, the file
    // /t/inside/data.bin gives "data.bin" and passes, while /t/outside/secret.txt gives
    // "../outside/secret.txt" and is refused for its first element. A sibling such as /t/inside2
    // gives "../inside2", which a plain prefix comparison would have let through. The result is
    // empty when no relative path exists, as between an absolute and a relative path.
    auto rel = file.lexically_relative(scope_);
    return !rel.empty() && *rel.begin() != "..";
  }

 private:
  struct Typed : AssetProvider {
    explicit Typed(const MemoryAssets& pages) : pages(pages) {}
    std::optional<Asset> get(std::string_view path) const override { return pages.get(path); }
    std::string media_type(std::string_view path) const override {
      if (path.ends_with(".svg")) return "image/svg+xml";
      return "application/octet-stream";
    }
    // A reference, not a copy: SetUp stores the pages after the context has been constructed, and
    // a copy taken here would still be empty.
    const MemoryAssets& pages;
  };
  // Built from the base class's assets, which exist by now because bases are constructed before
  // members. Both belong to the same context object, so the reference inside lives long enough.
  Typed typed_{memory_assets()};
  std::filesystem::path scope_;
  // Mutable because the check is a const override, and atomic so that the count may be read from a
  // thread other than the one that checks.
  mutable std::atomic<int> scope_checks_{0};
};

// Fixture in which the test's own thread becomes the application's loop. A test sets on_report_,
// calls run() with a setup hook that usually opens a window, and blocks there until something
// calls exit(). Page scripts answer through the plugin's "report" command, which stores the body
// and then calls on_report_. Expectations on the collected reports follow after run() has
// returned, when the workers have been joined.
class GtkE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto display = e2e::Xvfb::start_once();
    // Leaves display_ empty, which SetUp turns into a skip of each test rather than a failure.
    if (!display) return;
    display_ = *display;
    // Without a session bus the tray must still come up; the test never waits for one.
    e2e::use_display(display_);
  }

  void SetUp() override {
    if (display_.empty())
      GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(gtk_display_available()) << "cannot open the display " << display_;
    // A new context for each test, so the scope, the scope counter and the stored assets do not
    // carry over from one test to the next.
    context_ = std::make_shared<E2EContext>();
    // "plugin:e2e|secret" is left out on purpose so that a page can be refused it.
    // "plugin:e2e|nosuch" is admitted although the plugin has no such command, which lets a call
    // pass the permission check and fail at the lookup.
    context_->allow_only({"plugin:e2e|echo", "plugin:e2e|later", "plugin:e2e|bytes",
                          "plugin:e2e|stream", "plugin:e2e|report", "plugin:e2e|nosuch",
                          "plugin:e2e|held"});
    // The length comes from strlen, so the terminating zero is not served as part of the page.
    context_->memory_assets().put(
        "/main", {std::vector<std::uint8_t>(kPage, kPage + std::strlen(kPage)), "text/html", {}});
    context_->memory_assets().put(
        "/frame", {std::vector<std::uint8_t>(kSameOriginFrame,
                                             kSameOriginFrame + std::strlen(kSameOriginFrame)),
                   "text/html",
                   {}});
    context_->memory_assets().put(
        "/e2e.js", {std::vector<std::uint8_t>(kScript, kScript + std::strlen(kScript)),
                    "text/javascript",
                    {}});
  }

  // The handler keeps a pointer to the fixture, so the application must not outlive the test
  // object. Returning true means the command was taken, even when it was rejected or will be
  // answered later. Returning false leaves the call to end as "not found".
  Plugin e2e_plugin() {
    PluginSpec spec{.name = "e2e"};
    spec.invoke_handler = [this](Invoke& inv) {
      const auto& cmd = inv.command();
      if (cmd == "echo") {
        // Counted before anything else, so a forged call shows up here even if its answer never
        // reaches the page that sent it.
        ++echo_calls_;
        // A call is dispatched on the loop that received it, without a hop to another thread.
        if (!inv.app().on_main_thread()) ++echo_calls_off_loop_;
        // The answer repeats who the shell believes the caller to be, which lets the tests compare
        // the window, the view and the origin along with the text.
        const auto& c = inv.caller();
        inv.resolve(Json{{"text", inv.args().value("text", "")},
                         {"window", c.window_label},
                         {"webview", c.webview_label},
                         {"origin", c.origin},
                         {"own", c.own_page}});
        return true;
      }
      if (cmd == "held") {
        // The first call is held while its page is replaced; once the new page's call arrives,
        // the old one is answered first.
        std::lock_guard lock(mutex_);
        // The stored copy is what allows the answer to be given long after this handler has
        // returned. The lock is still held while the threads below start, which is fine because
        // neither of them takes it.
        held_.push_back(inv);
        if (held_.size() == 1) {
          spawn([h = inv.app()] {
            (void)h.get_window("main")->navigate("quarvel-app://localhost/main?scenario=hold");
          });
        } else if (held_.size() == 2) {
          // One thread gives both answers, so "stale" is sent before "fresh". With a thread for
          // each, "fresh" could win the race and the test would pass without having tried the
          // mix-up.
          spawn([old = held_[0], fresh = held_[1]] {
            old.resolve("stale");
            fresh.resolve("fresh");
          });
        }
        return true;
      }
      if (cmd == "later") {
        // A missing "n" counts as 0. The page sends 41 and expects 42, so the reply shows that the
        // argument was read and not merely echoed.
        int n = inv.args().value("n", 0);
        // Answered from a runtime worker, away from the loop.
        inv.app().spawn([inv, n] { inv.resolve(n + 1); });
        return true;
      }
      if (cmd == "stream") {
        // Fails when the argument is not a channel, as with the string "no" that the page passes
        // in its second call. The error then becomes the rejection the page sees.
        auto channel = args::get_channel(inv, "onProgress");
        if (!channel) {
          inv.reject(channel.error());
          return true;
        }
        const int n = inv.args().value("n", 0);
        // Sent from a worker, away from the loop, as a download's progress is.
        inv.app().spawn([inv, channel = *channel, n] {
          // One worker sends the messages one after the other, so the order 0 to n-1 is fixed at
          // the source and a different order in the page must come from the delivery. The page
          // goes on polling after the answer, since "sent" may overtake the last messages.
          for (int i = 0; i < n; ++i) channel.send(Json{{"i", i}});
          inv.resolve("sent");
        });
        return true;
      }
      if (cmd == "bytes") {
        if (!inv.payload().is_raw()) {
          inv.reject("expected bytes");
          return true;
        }
        const auto& raw = inv.payload().raw();
        // back() on an empty buffer is undefined, hence the 0. The page's bytes 0, 1, 255 give
        // size 3 and last 255; a signed reading of the last byte would give -1.
        inv.resolve(Json{{"size", raw.size()}, {"last", raw.empty() ? 0 : raw.back()}});
        return true;
      }
      if (cmd == "report") {
        const Json& body = inv.args();
        // Answered before on_report_ runs, because that hook often ends the application and the
        // page is still waiting for this call.
        inv.resolve(nullptr);
        {
          // The lock ends with this block, before on_report_ is called. Hooks may call reports(),
          // which takes the same non-recursive mutex and would deadlock if it were still held.
          std::lock_guard lock(mutex_);
          reports_.push_back(body);
        }
        cv_.notify_all();
        // Runs inside the dispatch of the call, on the loop. A hook that has to wait for something
        // must hand that work to spawn(), or the loop could not serve the very pages it is waiting
        // for.
        if (on_report_) on_report_(inv.app(), body);
        return true;
      }
      return false;
    };
    return *Plugin::create(std::move(spec));
  }

  // Builds the application on the desktop backend and runs its loop on this thread until it
  // exits; a watchdog ends a run that hangs.
  int run(SetupHook setup, PageLoadHandler page_load = {}, WindowEventHandler window_event = {}) {
    Builder b;
    auto backend = make_gtk_backend();
    EXPECT_TRUE(backend);
    // EXPECT and an early return stand in for ASSERT, which cannot be used in a function that
    // returns a value. The -1 makes the caller's check of the exit code fail too.
    if (!backend) return -1;
    // The pages and the expected answers spell this origin out, so a change in the backend is
    // noticed here first.
    EXPECT_EQ(backend->app_origin(), "quarvel-app://localhost");
    b.backend(std::move(backend))
        .handle_signals(false)
        .plugin(e2e_plugin())
        .setup(std::move(setup));
    if (page_load) b.on_page_load(std::move(page_load));
    if (window_event) b.on_window_event(std::move(window_event));
    auto app = b.build(context_);
    EXPECT_TRUE(app) << (app ? "" : app.error());
    if (!app) return -1;
    int code = quarvel::e2e::run_watched(*app);
    // Workers hold references to the fixture and to the test's local variables. Joining them
    // before run() returns keeps those alive long enough and lets the test read the results
    // without a lock. The loop has ended by now, so no handler adds another worker meanwhile.
    for (auto& t : workers_) t.join();
    workers_.clear();
    return code;
  }

  // Meant to be returned from a setup hook: a window that cannot be created gives an error result
  // there. The window starts at 640x480, so a test that waits for a resize has to ask for another
  // size.
  static Result<void> open(App& app, const std::string& label, const std::string& path) {
    WindowConfig c;
    c.label = label;
    c.title = "Quarvel e2e";
    c.url = WebviewUrl::app(path);
    c.inner_size = LogicalSize{640, 480};
    c.position = LogicalPosition{10, 10};
    auto w = app.handle().create_window(std::move(c));
    if (!w) return std::unexpected(w.error());
    return {};
  }

  // Work away from the loop; joined when the run ends.
  void spawn(std::function<void()> fn) { workers_.emplace_back(std::move(fn)); }

  // Returns a copy made under the lock, so the caller can go through it while further reports
  // arrive.
  std::vector<Json> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  static inline std::string display_;
  std::shared_ptr<E2EContext> context_;
  std::atomic<int> echo_calls_{0};
  std::atomic<int> echo_calls_off_loop_{0};
  // Guarded by mutex_, like reports_.
  std::vector<Invoke> held_;
  // Set it before run(): the handler reads it without a lock.
  std::function<void(const AppHandle&, const Json&)> on_report_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> reports_;
  // Has no lock of its own. Threads are added from the setup hook or from handlers on the loop,
  // and run() joins them once the loop is over.
  std::vector<std::thread> workers_;
};

// Every byte but the unreserved ones as "%XX", separators included.
std::string encode_all(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned on purpose: a byte above 127 would be negative as a plain char, which isalnum does
  // not accept and which would give a negative index into hex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // The high half of the byte, then the low half. For "/", 0x2F, the shift gives 2 and the
      // mask gives 15, so "%2F" is appended; a two-byte UTF-8 letter becomes two such groups.
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

TEST_F(GtkE2E, PageScriptsInvokeCommandsAndSeeTheExactAnswers) {
  // The scenario makes its calls first and reports once at the end, so the first report is also
  // the signal to stop.
  on_report_ = [](const AppHandle& h, const Json&) { h.exit(0); };
  std::vector<PageLoadEvent> loads;
  int code = run([](App& app) { return open(app, "main", "/main?scenario=invoke"); },
                 [&](const Webview& v, const PageLoadEvent& e) {
                   // Page-load events arrive while run() is busy and are read after it has
                   // returned, so the vector needs no lock.
                   if (v.label() == "main") loads.push_back(e);
                 });
  ASSERT_EQ(code, 0);
  auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  const Json& r = all[0];

  // The text is chosen to break careless quoting: U+2028 ended a line inside older JavaScript
  // string literals, and "</script>" closes an inline script. It has to survive the way in and the
  // way back unchanged.
  const Json echo = {{"ok", true},
                     {"value",
                      {{"text", "h\u00e9llo \u2028 </script>"},
                       {"window", "main"},
                       {"webview", "main"},
                       {"origin", "quarvel-app://localhost"},
                       {"own", true}}}};
  EXPECT_EQ(r["echo"], echo);
  EXPECT_EQ(r["refused"],
            (Json{{"ok", false}, {"value", "Command plugin:e2e|secret not allowed by ACL"}}));
  // This call passed the permission check and was turned down by the plugin's handler. The message
  // names the command without its plugin prefix, whereas the refusal above gives the full name.
  EXPECT_EQ(r["unknown"], (Json{{"ok", false}, {"value", "Command nosuch not found"}}));
  EXPECT_EQ(r["bare"], (Json{{"ok", false}, {"value", "Command nosuch_command not found"}}));
  EXPECT_EQ(r["later"], (Json{{"ok", true}, {"value", 42}}));
  EXPECT_EQ(r["bytes"], (Json{{"ok", true}, {"value", {{"size", 3}, {"last", 255}}}}));
  Json many = Json::array();
  // Promise.all keeps the order of the requests, not of the answers. A reply given to the wrong
  // one of the 40 calls in flight would therefore put a wrong text at some index.
  for (int i = 0; i < 40; ++i) many.push_back("n" + std::to_string(i));
  EXPECT_EQ(r["many"], many);
  EXPECT_EQ(echo_calls_off_loop_.load(), 0);

  // At least two, not exactly two, so just the first and the last event are compared.
  ASSERT_GE(loads.size(), 2u);
  EXPECT_EQ(loads.front().kind, PageLoadEvent::Kind::started);
  EXPECT_EQ(loads.back().kind, PageLoadEvent::Kind::finished);
  EXPECT_EQ(loads.back().url, "quarvel-app://localhost/main?scenario=invoke");
}

// Pages number their calls afresh: the answer to a call of a page that has been replaced must not
// settle the new page's call of the same number.
TEST_F(GtkE2E, AnAnswerForAReplacedPageDoesNotSettleItsSuccessorsCall) {
  // The replaced page never gets to report, because its call is still unanswered when it goes
  // away. The first report thus comes from its successor.
  on_report_ = [](const AppHandle& h, const Json&) { h.exit(0); };
  ASSERT_EQ(run([](App& app) { return open(app, "main", "/main?scenario=hold"); }), 0);
  auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["held"], (Json{{"ok", true}, {"value", "fresh"}})) << all[0].dump();
  std::lock_guard lock(mutex_);
  // Shows that both pages really made their call; with a single one there would have been no stale
  // answer to mix up.
  EXPECT_EQ(held_.size(), 2u);
}

TEST_F(GtkE2E, ChannelMessagesReachThePageInOrder) {
  on_report_ = [](const AppHandle& h, const Json&) { h.exit(0); };
  ASSERT_EQ(run([](App& app) { return open(app, "main", "/main?scenario=channel"); }), 0);
  auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["answer"], (Json{{"ok", true}, {"value", "sent"}})) << all[0].dump();
  Json expected = Json::array();
  for (int i = 0; i < 60; ++i) expected.push_back(Json{{"i", i}});
  EXPECT_EQ(all[0]["got"], expected);
  // Just the flag is compared, so the wording of the error may change freely.
  EXPECT_EQ(all[0]["refused"]["ok"], false);
}

// Another program (xclip) owns the clipboard with a file list, as a file manager would.
TEST_F(GtkE2E, ClipboardFileListsFromAnotherProgram) {
  common::testing::TempDir dir("quarvel-clip");
  std::filesystem::create_directories(dir / "folder");
  // The three names cover a plain one, one with a space and a two-byte letter that must be
  // decoded, and one that will no longer exist when the list is read.
  for (const char* name : {"one.txt", "two \xC3\xA9.txt", "deleted.txt"})
    std::ofstream(dir / name) << name;
  // Unlike encode_all, this keeps "/" as it is, since a file URI needs its separators. A space
  // becomes "%20" and the accented letter "%C3%A9".
  auto uri = [&](const std::string& name) {
    std::string out = "file://";
    for (unsigned char c : (dir / name).string()) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
        out += static_cast<char>(c);
      } else {
        // Room for the percent sign, two digits and the terminating zero that snprintf writes.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    return out;
  };
  // Five entries, of which two should come back: the folder, the deleted file and the repeated
  // name are dropped, and the rest keep their order. The lines end in CR LF, as the text/uri-list
  // type requires.
  const std::string list = uri("two \xC3\xA9.txt") + "\r\n" + uri("folder") + "\r\n" +
                           uri("deleted.txt") + "\r\n" + uri("one.txt") + "\r\n" +
                           uri("two \xC3\xA9.txt") + "\r\n";
  std::ofstream(dir / "list") << list;
  std::filesystem::remove(dir / "deleted.txt");

  // Built before the fork, so the child has nothing left to do but replace itself with xclip.
  const std::string list_path = (dir / "list").string();
  pid_t xclip = ::fork();
  if (xclip == 0) {
    ::execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i",
             list_path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(xclip, 0);
  std::vector<std::string> paths;
  // No window is opened: the application runs for the sake of its clipboard, and the worker ends
  // it.
  int code = run([&](App& app) -> Result<void> {
    spawn([&paths, h = app.handle()] {
      // xclip takes the selection a moment after it starts.
      for (int i = 0; i < 200 && paths.empty(); ++i) {
        paths = misc::read_clipboard_file_paths(h);
        if (paths.empty()) std::this_thread::sleep_for(25ms);
      }
      h.exit(0);
    });
    return {};
  });
  ::kill(xclip, SIGTERM);
  // The signal is sent first because xclip keeps running for as long as it owns the selection, and
  // the wait would last as long. A child that has already exited keeps its process id until it is
  // waited for, so the signal cannot hit a different process.
  int status = 0;
  ::waitpid(xclip, &status, 0);
  // Checked after the child has been reaped, so a failure here leaves no xclip behind.
  ASSERT_EQ(code, 0);
  // 127 is what the child returns when it could not start xclip. An xclip that ran is ended by the
  // signal, so WIFEXITED is false for it.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    GTEST_SKIP() << "xclip is not installed (scripts/install-deps installs it)";
  EXPECT_EQ(paths, (std::vector<std::string>{(dir / "two \xC3\xA9.txt").string(),
                                             (dir / "one.txt").string()}));
}

TEST_F(GtkE2E, EmittedEventsReachTheListenersThatRemain) {
  on_report_ = [this](const AppHandle& h, const Json& body) {
    // The first report says that the listeners are in place; emitting before it could lose the
    // event. The second carries what was heard and ends the run.
    if (body.contains("listening")) {
      // Emitted away from the loop, as a plugin's worker would.
      spawn([h] {
        (void)h.emit("e2e:dropped", Json{{"n", 0}});
        (void)h.emit("e2e:ping", Json{{"n", 1}, {"text", "\u2029ok"}});
      });
    } else {
      h.exit(0);
    }
  };
  ASSERT_EQ(run([](App& app) { return open(app, "main", "/main?scenario=events"); }), 0);
  auto all = reports();
  ASSERT_EQ(all.size(), 2u);
  // "e2e:dropped" was emitted first, so a listener that had survived unlisten() would have put
  // "dropped" ahead of the ping. The text begins with U+2029, another character that older
  // JavaScript did not accept inside a string literal.
  EXPECT_EQ(all[1], (Json{{"heard", Json::array({Json{{"n", 1}, {"text", "\u2029ok"}}})}}));
}

TEST_F(GtkE2E, RemotePagesReachNoCommandsAndNoEvents) {
  e2e::RemoteSite site({{"/remote.html", kRemotePage}, {"/forge.html", kForgePage}});
  ASSERT_TRUE(site.ok());
  // A child view of the in-app browser, beside the application's own page.
  on_report_ = [&](const AppHandle& h, const Json&) {
    // The child view is added once the application's page is ready, and its page sends the site's
    // first report. That report releases the worker, which was started during setup.
    WebviewConfig child;
    child.label = "prismark-browser-content-e2e";
    child.url = WebviewUrl::external(site.url("/remote.html"));
    child.bounds = Bounds{{20, 20}, {300, 200}};
    auto added = h.get_window("main")->add_child(child);
    EXPECT_TRUE(added) << (added ? "" : added.error());
  };
  int code = run([&](App& app) {
    auto h = app.handle();
    spawn([&, h] {
      // The three waits run in a fixed order: the child's report, the forged call's answer, then
      // the marker. Exit codes 3, 4 and 5 tell which of them ran out.
      if (!site.wait_reports(1, kWait)) return h.exit(3);
      // The window's own view now shows the remote site.
      (void)h.get_window("main")->navigate(site.url("/forge.html"));
      if (!site.wait_reports(2, kWait)) return h.exit(4);
      (void)h.emit("e2e:ping", Json{{"secret", true}});
      (void)h.get_window("main")->eval("send({ marker: true })");
      // The event is emitted ahead of the marker script. Had it reached the page, its hook would
      // have sent a "leaked" report, which the exact count and the comparison of the third report
      // would catch.
      if (!site.wait_reports(3, kWait)) return h.exit(5);
      h.exit(0);
    });
    return open(app, "main", "/main?scenario=ready");
  });
  ASSERT_EQ(code, 0);
  auto got = site.reports();
  ASSERT_EQ(got.size(), 3u);
  // In the child view there is neither a bridge nor a message channel, and the application's own
  // pages cannot be fetched.
  EXPECT_EQ(Json::parse(got[0]),
            (Json{{"ipc", "undefined"}, {"channel", "undefined"}, {"asset", "blocked"}}));
  // The window's own view still has the channel after it has moved to another site, so here the
  // call does arrive and has to be refused by its content.
  EXPECT_EQ(Json::parse(got[1]),
            (Json{{"answer",
                   {{"ok", false},
                    {"value", "the message does not come from the application's bridge"}}}}));
  EXPECT_EQ(Json::parse(got[2]), (Json{{"marker", true}}));
  // The refusals above are what the page was told; this shows that the command did not run either.
  EXPECT_EQ(echo_calls_.load(), 0);
}

// Commands come only from the application's own bridge in the top frame: a frame of another
// site inside the application's page reaches none, while the page and a frame of its own origin
// calling through the page's bridge are answered.
TEST_F(GtkE2E, AFrameOfAnotherSiteInTheApplicationsPageSendsNoCommands) {
  e2e::RemoteSite site(std::map<std::string, std::string>{{"/frame.html", kCrossOriginFrame}});
  ASSERT_TRUE(site.ok());
  on_report_ = [&](const AppHandle& h, const Json&) {
    // The application's page may report before the foreign frame has done its work, so a worker
    // waits for the frame while the loop goes on serving it.
    spawn([&, h] { h.exit(site.wait_reports(1, kWait) ? 0 : 3); });
  };
  ASSERT_EQ(run([&](App& app) {
              // The address is encoded as a whole, so that no character in it can be taken for a
              // separator of the outer query.
              return open(app, "main",
                          "/main?scenario=frames&remote=" + encode_all(site.url("/frame.html")));
            }),
            0);
  auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["own"]["value"]["text"], "own") << all[0].dump();
  EXPECT_EQ(all[0]["same"]["value"]["text"], "same") << all[0].dump();
  auto got = site.reports();
  ASSERT_EQ(got.size(), 1u);
  // The raw form of a refused reply: a false flag, then the error. The frame posts two messages,
  // one bare and one with an invented prefix, and both must get it.
  const Json refused =
      Json::array({false, "the message does not come from the application's bridge"});
  EXPECT_EQ(Json::parse(got[0]),
            (Json{{"bridge", "blocked"}, {"answers", Json::array({refused, refused})}}));
  // One call from the page and one from the frame of its own origin; a forged call that got
  // through would make it three or four.
  EXPECT_EQ(echo_calls_.load(), 2);
}

TEST_F(GtkE2E, WindowScreenshotShowsThePage) {
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's picture.
  std::string shot = (std::filesystem::temp_directory_path() /
                      ("quarvel-gtk-e2e-" + std::to_string(::getpid()) + ".png"))
                         .string();
  bool taken = false;
  std::string error;
  on_report_ = [&](const AppHandle& h, const Json&) {
    // The page reports after two animation frames, when its content has had the chance to be
    // drawn. The picture must be taken before exit(), which takes the window away.
    taken = e2e::screenshot_png(display_, shot, error).has_value();
    h.exit(0);
  };
  ASSERT_EQ(run([](App& app) { return open(app, "main", "/main?scenario=paint"); }), 0);
  ASSERT_TRUE(taken) << error;
  EXPECT_GT(std::filesystem::file_size(shot), 0u);
  EXPECT_GT(e2e::png_colour_count(shot), 1) << "the screenshot is one flat colour";
  std::filesystem::remove(shot);
}

// Window operations called from a worker thread, as commands do: each is carried to the loop
// and its result comes back; the toolkit's own notifications come back as window events.
TEST_F(GtkE2E, WindowOperationsFromAnotherThread) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<WindowEvent> events;
  // Read and changed in the window-event handler alone, so it needs no lock.
  bool prevent_next_close = true;
  // Searches the whole history, so an event that came before the wait began still counts. The
  // reverse also holds: each step must wait for a value that no earlier step produced, as 700x500
  // and then 500x400 do here.
  auto wait_for = [&](WindowEvent::Kind kind, auto pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kWait, [&] {
      for (const auto& e : events)
        if (e.kind == kind && pred(e)) return true;
      return false;
    });
  };
  on_report_ = [&](const AppHandle& h, const Json&) {
    spawn([&, h] {
      auto w = *h.get_window("main");
      EXPECT_FALSE(h.on_main_thread());

      EXPECT_TRUE(w.set_size(PhysicalSize{700, 500}));
      EXPECT_TRUE(wait_for(WindowEvent::Kind::resized, [](const WindowEvent& e) {
        return e.size == PhysicalSize{700, 500};
      }));
      EXPECT_EQ(w.inner_size(), PhysicalSize(700, 500));

      EXPECT_TRUE(w.set_position(PhysicalPosition{120, 90}));
      EXPECT_TRUE(wait_for(WindowEvent::Kind::moved, [](const WindowEvent& e) {
        return e.position == PhysicalPosition{120, 90};
      }));
      EXPECT_EQ(w.outer_position(), PhysicalPosition(120, 90));

      // The toolkit holds a window to its minimum size.
      EXPECT_TRUE(w.set_min_size(LogicalSize{500, 400}));
      // Asks for less than the minimum and expects exactly the minimum: 300x200 is raised to
      // 500x400.
      EXPECT_TRUE(w.set_size(PhysicalSize{300, 200}));
      EXPECT_TRUE(wait_for(WindowEvent::Kind::resized, [](const WindowEvent& e) {
        return e.size == PhysicalSize{500, 400};
      }));

      // Each setter below is followed by its getter, with no wait in between, so a getter must
      // already give the new value when the setter has returned.
      EXPECT_TRUE(w.set_title("renamed"));
      EXPECT_EQ(w.title(), std::string("renamed"));
      EXPECT_TRUE(w.set_decorations(false));
      EXPECT_EQ(w.is_decorated(), false);
      EXPECT_TRUE(w.set_always_on_top(true));
      EXPECT_EQ(w.is_always_on_top(), true);
      EXPECT_TRUE(w.set_resizable(false));
      EXPECT_EQ(w.is_resizable(), false);
      // Read again after resizing was turned off, because GTK tends to shrink a fixed-size window
      // to the natural size of its content.
      EXPECT_EQ(w.inner_size(), PhysicalSize(500, 400));
      EXPECT_TRUE(w.hide());
      EXPECT_EQ(w.is_visible(), false);
      EXPECT_TRUE(w.show());
      EXPECT_EQ(w.is_visible(), true);
      // With a scale of 1 logical and physical sizes are the same numbers, which is why a minimum
      // given in logical units could be compared with a physical size above.
      EXPECT_EQ(w.scale_factor(), 1.0);

      auto monitors = w.available_monitors();
      ASSERT_TRUE(monitors);
      ASSERT_EQ(monitors->size(), 1u);
      EXPECT_EQ(monitors->front().size, PhysicalSize(1280, 800));
      EXPECT_EQ(monitors->front().scale_factor, 1.0);
      auto current = w.current_monitor();
      ASSERT_TRUE(current && current->has_value());
      EXPECT_EQ(**current, monitors->front());

      // The first close is prevented by the handler; the second goes through and the shell,
      // left without windows, exits.
      EXPECT_TRUE(w.close());
      // close() succeeded as a request, yet the window must still be there, since the handler
      // turned the request down.
      EXPECT_TRUE(h.get_window("main").has_value());
      EXPECT_TRUE(w.close());
    });
  };
  int code = run([](App& app) { return open(app, "main", "/main?scenario=ready"); }, {},
                 [&](const Window& w, const WindowEvent& e) {
                   // The flag is cleared at the first request, so the second finds it false and
                   // goes through.
                   if (e.kind == WindowEvent::Kind::close_requested && prevent_next_close) {
                     prevent_next_close = false;
                     e.prevent_close();
                   }
                   {
                     // Events are recorded on the loop and searched by the worker. The lock is
                     // released before the notification, so a woken waiter can take it at once.
                     std::lock_guard lock(m);
                     events.push_back(e);
                   }
                   cv.notify_all();
                 });
  EXPECT_EQ(code, 0);
  std::lock_guard lock(m);
  ASSERT_FALSE(events.empty());
  // Nothing may be reported for a window after its destruction.
  EXPECT_EQ(events.back().kind, WindowEvent::Kind::destroyed);
  EXPECT_EQ(std::count_if(
                events.begin(), events.end(),
                [](const WindowEvent& e) { return e.kind == WindowEvent::Kind::close_requested; }),
            2);
}

// The application's page reads files inside the scope and nothing outside it; a remote page,
// whether in a child view or in the window's own view, reads nothing at all.
TEST_F(GtkE2E, AssetProtocolServesTheScopeToTheApplicationsPagesOnly) {
  namespace fs = std::filesystem;
  const fs::path root =
      fs::temp_directory_path() / ("quarvel-gtk-assets-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left behind.
  fs::remove_all(root);
  fs::create_directories(root / "inside");
  fs::create_directories(root / "outside");
  // A destructor does the removal because a failed ASSERT returns from the test early. It uses the
  // overload that reports through an error code, since an exception must not leave a destructor.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{root};
  // Resolved now, because the temporary folder may itself be reached through a symbolic link and
  // the scope check compares the text of paths.
  const std::string inside = fs::canonical(root / "inside").string();
  const std::string outside = fs::canonical(root / "outside").string();
  // Each of the 256 byte values once. A zero byte, a line end or invalid UTF-8 would show any
  // treatment of the file as text on its way to the page.
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  auto write = [](const std::string& path, const std::string& body) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  };
  write(inside + "/data.bin", all_bytes);
  write(inside + "/pic.svg",
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="3" height="2"><rect width="3" )"
        R"(height="2" fill="red"/></svg>)");
  write(outside + "/secret.txt", "secret");
  context_->set_asset_scope(inside);

  const std::string base = "asset://localhost";
  const std::string image = base + inside + "/pic.svg";
  // "whole" encodes even the slashes, while "segments" keeps them and adds a query that must not
  // become part of the file name. The two dotted entries differ in who resolves them: the URL
  // parser folds a plain "/../" before the request is sent, but "..%2Foutside" is a single segment
  // to it and arrives with its dots still to be dealt with.
  const Json urls = {
      {"whole", base + "/" + encode_all(inside + "/data.bin")},
      {"segments", base + inside + "/data.bin?v=1"},
      {"missing", base + inside + "/none.bin"},
      {"outside", base + outside + "/secret.txt"},
      {"dots", base + inside + "/../outside/secret.txt"},
      {"encoded_dots", base + inside + "/..%2Foutside%2Fsecret.txt"},
      {"image", image},
  };

  e2e::RemoteSite site(std::map<std::string, std::string>{{"/probe.html", kAssetProbePage}});
  ASSERT_TRUE(site.ok());
  // The probed address travels behind "#", which the browser keeps to itself, so the page can read
  // it while the site is asked for the plain "/probe.html".
  const std::string probe = site.url("/probe.html") + "#" + encode_all(image);
  int checks_by_own_page = -1;
  on_report_ = [&](const AppHandle& h, const Json&) {
    // Taken at the moment the application's page has finished and before any remote page exists,
    // so a later increase could come from the remote pages alone.
    checks_by_own_page = context_->scope_checks();
    WebviewConfig child;
    child.label = "prismark-browser-content-e2e";
    child.url = WebviewUrl::external(probe);
    child.bounds = Bounds{{20, 20}, {300, 200}};
    auto added = h.get_window("main")->add_child(child);
    EXPECT_TRUE(added) << (added ? "" : added.error());
    // The child view probes first, then the window's own view is sent to the same page. Exit code
    // 3 means that the child did not report, 4 that the window's view did not.
    spawn([&, h] {
      if (!site.wait_reports(1, kWait)) return h.exit(3);
      (void)h.get_window("main")->navigate(probe);
      if (!site.wait_reports(2, kWait)) return h.exit(4);
      h.exit(0);
    });
  };
  ASSERT_EQ(run([&](App& app) {
              return open(app, "main", "/main?scenario=assets&urls=" + encode_all(urls.dump()));
            }),
            0);

  auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  const Json& r = all[0];
  // Numbers rather than a string, because the page sends its bytes as a JSON array of integers.
  Json expected_bytes = Json::array();
  for (int i = 0; i < 256; ++i) expected_bytes.push_back(i);
  for (const char* name : {"whole", "segments"}) {
    EXPECT_EQ(r[name]["status"], 200) << name << ": " << r[name];
    EXPECT_EQ(r[name]["type"], "application/octet-stream") << name;
    EXPECT_EQ(r[name]["bytes"], expected_bytes) << name;
  }
  // A missing file inside the scope is told apart from a forbidden one: 404 here, 403 for the
  // three paths that lead outside.
  EXPECT_EQ(r["missing"]["status"], 404) << r["missing"];
  for (const char* name : {"outside", "dots", "encoded_dots"}) {
    EXPECT_EQ(r[name]["status"], 403) << name << ": " << r[name];
    std::string body;
    // Turns the reported numbers back into text, to make sure that the refusal does not carry the
    // file's content along.
    for (const auto& b : r[name]["bytes"]) body.push_back(static_cast<char>(b.get<int>()));
    EXPECT_EQ(body.find("secret"), std::string::npos) << name;
  }
  // The picture's own width and height, so it was decoded and not just delivered.
  EXPECT_EQ(r["image"], "3x2");

  // The remote page's requests never reached the scope check.
  EXPECT_GT(checks_by_own_page, 0);
  EXPECT_EQ(context_->scope_checks(), checks_by_own_page);
  auto got = site.reports();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& text : got)
    EXPECT_EQ(Json::parse(text), (Json{{"fetch", "blocked"}, {"image", "error"}})) << text;
}

// The toolkit's side of the windows shown: only on the loop's thread.
GtkWindow* toplevel_with_role(const std::string& role) {
  // The list belongs to the caller and is freed below; the windows in it do not and must not be
  // released.
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = all; w != nullptr && found == nullptr; w = w->next) {
    // The role may be null for a toplevel that was given none, and comparing a std::string with a
    // null pointer is undefined.
    const char* r = gtk_window_get_role(GTK_WINDOW(w->data));
    if (r != nullptr && role == r) found = GTK_WINDOW(w->data);
  }
  g_list_free(all);
  return found;
}

// Walks the widget tree depth first and appends to out, which is not cleared. A web view is itself
// a container in GTK, so the walk goes on below one that has been found.
void web_views_in(GtkWidget* widget, std::vector<WebKitWebView*>& out) {
  if (WEBKIT_IS_WEB_VIEW(widget)) out.push_back(WEBKIT_WEB_VIEW(widget));
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr; c = c->next) web_views_in(GTK_WIDGET(c->data), out);
  // Frees the list alone; the children still belong to their container.
  g_list_free(children);
}

// Counts the objects it watches as they are finalised.
struct Finalised {
  // Raised on the loop's thread while a worker polls it.
  std::atomic<int> count{0};
  void watch(gpointer object) {
    // A weak reference does not keep the object alive, so watching cannot cause the leak it looks
    // for. The lambda captures nothing, as a C callback requires, and gets the counter through the
    // data argument.
    g_object_weak_ref(
        G_OBJECT(object), [](gpointer self, GObject*) { ++static_cast<Finalised*>(self)->count; },
        this);
  }
};

// Windows and child views opened and closed again and again leave nothing of the toolkit alive:
// each window and each web view is finalised once it is gone.
TEST_F(GtkE2E, ClosedWindowsAndWebViewsAreFinalised) {
  constexpr int kRounds = 4;
  Finalised windows;
  Finalised views;
  int watched_views = 0;
  std::string failure;
  on_report_ = [&](const AppHandle& h, const Json&) {
    // The main window's report starts the worker. The report is stored before this hook runs, so
    // the size is 1 for it and larger for the windows opened later, which must not start a second
    // worker.
    if (reports().size() != 1) return;
    spawn([&, h] {
      // Returns nothing, so "return fail(...)" leaves the worker in one step. The reason is stored
      // before the exit and read after the worker has been joined.
      auto fail = [&](std::string why) {
        failure = std::move(why);
        h.exit(1);
      };
      // Round i waits until 2 + i reports are there: one from the main window and one from each
      // window opened so far, so round 0 waits for two and round 3 for five.
      for (int i = 0; i < kRounds; ++i) {
        const std::string label = "w" + std::to_string(i);
        WindowConfig c;
        c.label = label;
        c.title = "Quarvel e2e";
        c.url = WebviewUrl::app("/main?scenario=ready");
        c.inner_size = LogicalSize{320, 240};
        auto w = h.create_window(std::move(c));
        if (!w) return fail(w.error());
        WebviewConfig child;
        child.label = label + "-child";
        child.bounds = Bounds{{10, 10}, {100, 80}};
        if (auto added = w->add_child(child); !added) return fail(added.error());
        // The page has called a command and had its answer.
        if (!common::testing::eventually([&] { return reports().size() >= 2u + i; }, kWait))
          return fail(label + " did not report");
        // GTK may be touched on the loop's thread alone, so the search and the watching are
        // carried there and the number of views comes back. -1 stands for a window that was not
        // found.
        const int seen = h.run_on_main([&] {
          GtkWindow* window = toplevel_with_role(label);
          if (window == nullptr) return -1;
          // Watched while the window is still open, as a weak reference can only be placed on a
          // living object.
          windows.watch(window);
          std::vector<WebKitWebView*> found;
          web_views_in(GTK_WIDGET(window), found);
          for (auto* v : found) views.watch(v);
          return static_cast<int>(found.size());
        });
        // The window's own view and its child; any other number means that the later comparison
        // would count the wrong objects.
        if (seen != 2) return fail(label + ": " + std::to_string(seen) + " web views");
        watched_views += seen;
        if (auto r = w->destroy(); !r) return fail(r.error());
      }
      // Polled, because the toolkit may release its objects some time after destroy() has
      // returned. Four rounds give 4 windows and 8 views; the main window is not watched and stays
      // open.
      if (!common::testing::eventually(
              [&] { return windows.count == kRounds && views.count == watched_views; }, kWait))
        return fail("finalised " + std::to_string(windows.count) + " windows and " +
                    std::to_string(views.count) + " web views");
      h.exit(0);
    });
  };
  EXPECT_EQ(run([](App& app) { return open(app, "main", "/main?scenario=ready"); }), 0) << failure;
  EXPECT_EQ(failure, "");
}

// The tray comes up with its menu even where no tray host runs, and its menu can change.
TEST_F(GtkE2E, TrayIconWithMenuAndAccelerators) {
  bool no_host = false;
  int code = run([&no_host](App& app) -> Result<void> {
    auto h = app.handle();
    TrayIconConfig c;
    c.id = "main-tray";
    c.tooltip = "Quarvel";
    Image icon;
    icon.width = icon.height = 16;
    // Four bytes for each of the 256 pixels, 1024 in all, which makes an opaque white square.
    icon.rgba.assign(16 * 16 * 4, 0xff);
    c.icon = icon;
    Menu menu;
    menu.entries.push_back(*make_menu_item("open", "Open", true, "CmdOrCtrl+O"));
    menu.entries.push_back(Separator{});
    menu.entries.push_back(*make_menu_item("quit", "Quit", true, "CmdOrCtrl+Q"));
    c.menu = menu;
    auto tray = h.create_tray(c);
    // A session without a tray host gets no tray, and says so.
    if (!tray && tray.error().starts_with("no tray host on the session bus")) {
      // Only remembered here: GTEST_SKIP returns without a value and so cannot stand in a hook
      // that returns a result. The test skips after the run, once the exit code has been checked.
      no_host = true;
      h.exit(0);
      return {};
    }
    if (!tray) return std::unexpected(tray.error());
    // Replaces the first menu as a whole while the tray is up; any change that fails makes the
    // setup fail and with it the run.
    Menu other;
    other.entries.push_back(*make_menu_item("about", "About", false, std::nullopt));
    if (auto r = tray->set_menu(other); !r) return r;
    if (auto r = tray->set_icon(icon); !r) return r;
    if (auto r = tray->set_tooltip(std::nullopt); !r) return r;
    // Called while setup is still running, so the exit has to be kept until the loop starts and
    // must still give code 0.
    h.exit(0);
    return {};
  });
  EXPECT_EQ(code, 0);
  if (no_host) GTEST_SKIP() << "no tray host on the test's session bus";
}

}  // namespace
}  // namespace quarvel::shell
