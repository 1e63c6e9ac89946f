// The clipboard and global-shortcut plugins on the desktop backend under a private Xvfb: a
// page's calls reach the X clipboard and X key grabs, which other X programs (xclip, xdotool)
// read and press.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/testing/temp_dir.h"
#include "shell/app.h"
#include "shell/backends/gtk/gtk_backend.h"
#include "shell/plugins/ready_made.h"
#include "shell/tests/tiny_png.h"
#include "tests/e2e/gtk/run_watched.h"
#include "tests/e2e/gtk/toolkit_leaks.h"
#include "tests/e2e/gtk/xvfb.h"

namespace quarvel::shell {
namespace {

using namespace std::chrono_literals;

// Checks the clipboard and shortcut plugins against separate X programs, so that a result does not
// rest on the shell's word alone. The window's address names a scenario, the script runs it and
// sends reports, and `on_report_` decides after each whether to start outside work on a thread or
// to exit. That work must not block the event loop, which has to answer the X requests it causes.
// `run()` joins the threads before it returns, and the tests then compare the stored reports in
// order.
const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script src="/e2e.js"></script></body></html>)";

// In the clipboard scenario the listener is registered before the first report, because that
// report is what sets off the later event. The image's size and pixels are asked for only if
// reading gave a resource id. In the shortcut scenario the channel sends a report per message, so
// one run can bring several.
const char* kScript = R"JS(
"use strict";
const ipc = window.__QUARVEL_IPC__;
const scenario = new URLSearchParams(location.search).get("scenario");
function settle(p) {
  return p.then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, value: e }));
}
function report(body) { return ipc.invoke("plugin:e2e|report", body); }
const scenarios = {
  async clipboard() {
    await ipc.listen("e2e:image-offered", async () => {
      const rid = await settle(ipc.invoke("plugin:clipboard-manager|read_image", {}));
      const r = { rid };
      if (rid.ok) {
        r.size = await settle(ipc.invoke("plugin:image|size", { rid: rid.value }));
        r.rgba = await settle(ipc.invoke("plugin:image|rgba", { rid: rid.value }));
      }
      await report({ image: r });
    });
    const written = await settle(
      ipc.invoke("plugin:clipboard-manager|write_text", { text: "quarvel \u00e9 clip" }));
    await report({ written });
  },
  async shortcut() {
    const handler = ipc.channel((m) => report({ pressed: m }));
    const registered = await settle(ipc.invoke("plugin:global-shortcut|register",
      { shortcuts: ["CommandOrControl+Shift+K"], handler }));
    const is = await settle(
      ipc.invoke("plugin:global-shortcut|is_registered", { shortcut: "ctrl+shift+k" }));
    await report({ registered, is });
  },
};
scenarios[scenario]();
)JS";

// Runs a program with `args` and waits for it; its exit status, or -1.
int run_program(std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // `execvp` wants a null-terminated array of writable strings; the pointers refer to the
    // child's own copy of `args`.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A failed fork, a failed wait and a death by signal all give -1. A program that could not be
  // executed gives 127, the code a shell uses for it.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `command -v` is built into the shell, hence the `sh -c`. The name is pasted into the command
// line unquoted, so it must be a plain word.
bool installed(const char* program) {
  return run_program({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}) == 0;
}

// The display is shared by the suite; the context, reports and threads are made anew for each
// test.
class DesktopPluginsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto display = e2e::Xvfb::start_once()) {
      display_ = *display;
      e2e::use_display(display_);
    }
  }

  void SetUp() override {
    // An empty name means that Xvfb did not start, and the test body is skipped as well.
    if (display_.empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps)";
    ASSERT_TRUE(gtk_display_available()) << "cannot open the display " << display_;
    // The plugin commands the two scenarios invoke by name, plus the report itself. A new command
    // in the script needs an entry here.
    context_->allow_only({"plugin:e2e|report", "plugin:clipboard-manager|write_text",
                          "plugin:clipboard-manager|read_image", "plugin:image|size",
                          "plugin:image|rgba", "plugin:global-shortcut|register",
                          "plugin:global-shortcut|is_registered"});
    // Copies the literal's bytes without the closing zero.
    auto put = [&](const char* path, const char* body, const char* type) {
      context_->memory_assets().put(
          path, {std::vector<std::uint8_t>(body, body + std::strlen(body)), type, {}});
    };
    put("/main", kPage, "text/html");
    put("/e2e.js", kScript, "text/javascript");
  }

  Plugin report_plugin() {
    PluginSpec spec{.name = "e2e"};
    spec.invoke_handler = [this](Invoke& inv) {
      if (inv.command() != "report") return false;
      const Json& body = inv.args();
      inv.resolve(nullptr);
      {
        // Released before the callback runs, since a callback may call `reports()`, which takes
        // the same mutex.
        std::lock_guard lock(mutex_);
        reports_.push_back(body);
      }
      // Called without a check: a test must set `on_report_` before `run()`, as an empty
      // `std::function` throws when called.
      on_report_(inv.app(), body);
      return true;
    };
    return *Plugin::create(std::move(spec));
  }

  // Runs the application on the desktop backend with one window showing `scenario`, until it
  // exits; a watchdog ends a run that hangs.
  int run(const std::string& scenario) {
    Builder b;
    auto backend = make_gtk_backend();
    EXPECT_TRUE(backend);
    if (!backend) return -1;
    b.backend(std::move(backend))
        .handle_signals(false)
        .plugin(report_plugin())
        .plugin(*plugins::clipboard_manager())
        .plugin(*plugins::global_shortcut())
        .setup([scenario](App& app) -> Result<void> {
          WindowConfig c;
          c.label = "main";
          // The script looks the name up in its `scenarios` table, so it must match a key there.
          c.url = WebviewUrl::app("/main?scenario=" + scenario);
          auto w = app.handle().create_window(std::move(c));
          if (!w) return std::unexpected(w.error());
          return {};
        });
    auto app = b.build(context_);
    EXPECT_TRUE(app) << (app ? "" : app.error());
    if (!app) return -1;
    int code = quarvel::e2e::run_watched(*app);
    // The threads use locals of the test by reference; joining them here is what allows the test
    // to read those locals afterwards.
    for (auto& t : workers_) t.join();
    workers_.clear();
    return code;
  }

  void spawn(std::function<void()> fn) { workers_.emplace_back(std::move(fn)); }

  // Returns a copy made under the lock, so the caller can go through it without holding the mutex.
  std::vector<Json> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  static inline std::string display_;
  std::shared_ptr<StandInContext> context_ = std::make_shared<StandInContext>();
  std::function<void(const AppHandle&, const Json&)> on_report_;
  std::mutex mutex_;
  std::vector<Json> reports_;
  std::vector<std::thread> workers_;
};

// The page writes text that xclip then reads from the X clipboard; xclip then owns the
// clipboard with a PNG, which the page reads back as an image.
TEST_F(DesktopPluginsE2E, PageWritesTextAndReadsAnImageOfTheXClipboard) {
  if (!installed("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/install-deps)";
  common::testing::TempDir dir("quarvel-clip-e2e");
  const std::string png_path = (dir / "tiny.png").string();
  {
    const auto& png = testing::kTinyPng;
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before xclip opens it.
    std::ofstream(png_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  std::string pasted;
  // Stays -1 if the worker never gets as far as the fork.
  pid_t owner = -1;
  on_report_ = [&](const AppHandle& h, const Json& body) {
    // The second report carries the image and ends the run; the first, about the written text,
    // starts the work below.
    if (body.contains("image")) return h.exit(0);
    // Other X clients need this program's loop running to answer them: they wait elsewhere.
    spawn([&, h] {
      pasted = e2e::command_output("xclip -o -selection clipboard");
      // With `-quiet` xclip stays in the foreground, so this pid is the clipboard's owner and can
      // be stopped at the end.
      owner = ::fork();
      if (owner == 0) {
        ::execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i",
                 png_path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // xclip owns the clipboard a moment after it starts.
      for (int i = 0; i < 400; ++i) {
        // Polls up to 400 times with 25 ms between, at least 10 seconds in all. The event is sent
        // even if the type never shows up, so the page reports a failed read and the run still
        // ends.
        auto targets = e2e::command_output("xclip -o -selection clipboard -t TARGETS 2>/dev/null");
        if (targets.find("image/png") != std::string::npos) break;
        std::this_thread::sleep_for(25ms);
      }
      (void)h.emit("e2e:image-offered", nullptr);
    });
  };
  const int code = run("clipboard");
  // The test for a positive pid matters: `kill` with -1 would signal every process it may reach.
  // This stands before the assertions, so a failing test also stops and reaps xclip.
  if (owner > 0) {
    ::kill(owner, SIGTERM);
    ::waitpid(owner, nullptr, 0);
  }
  ASSERT_EQ(code, 0);
  auto all = reports();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["written"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(pasted, "quarvel \u00e9 clip");
  const Json& image = all[1]["image"];
  // The size and pixels are in the report only if this succeeded, so it is asserted first.
  ASSERT_EQ(image["rid"]["ok"], true) << image.dump();
  // 3 x 2 pixels at 4 bytes each make the 24 numbers compared next.
  EXPECT_EQ(image["size"]["value"], (Json{{"width", 3}, {"height", 2}}));
  EXPECT_EQ(image["rgba"]["value"], Json(testing::kTinyPngRgba));
}

// The page registers a shortcut; xdotool presses it on the X server, with no window of this
// program focused, and the press reaches the page's channel.
TEST_F(DesktopPluginsE2E, RegisteredShortcutFiresWhenTheKeysArePressed) {
  if (!installed("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/install-deps)";
  // Set in the report callback and read by the key-pressing thread, hence atomic.
  std::atomic<bool> pressed{false};
  on_report_ = [&](const AppHandle& h, const Json& body) {
    if (body.contains("pressed")) {
      pressed = true;
      return h.exit(0);
    }
    // Without a registration no key press could arrive, so the run ends at once with code 2.
    if (body["registered"]["ok"] != true) return h.exit(2);
    spawn([&] {
      // Presses are repeated because a single one may come to nothing; the loop stops once one is
      // reported, or after 50 tries, at least 5 seconds.
      for (int i = 0; i < 50 && !pressed; ++i) {
        run_program({"xdotool", "key", "--clearmodifiers", "ctrl+shift+k"});
        std::this_thread::sleep_for(100ms);
      }
    });
  };
  ASSERT_EQ(run("shortcut"), 0) << (reports().empty() ? "" : reports()[0].dump());
  auto all = reports();
  // At least two, not exactly: another press may be reported before the loop has ended.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0]["registered"], (Json{{"ok", true}, {"value", nullptr}}));
  // Registered as `CommandOrControl+Shift+K` and asked for as `ctrl+shift+k`: both spellings must
  // name the same shortcut.
  EXPECT_EQ(all[0]["is"], (Json{{"ok", true}, {"value", true}}));
  // The message carries the spelling used at registration.
  EXPECT_EQ(all[1]["pressed"],
            (Json{{"shortcut", "CommandOrControl+Shift+K"}, {"state", "Pressed"}}));
}

}  // namespace
}  // namespace quarvel::shell
