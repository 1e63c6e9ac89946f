#pragma once

// A page the test drives step by step: the test sends it a command with its arguments, the
// page invokes it through the IPC bridge as any front end would, and reports the answer or the
// error to the test's own `e2e` plugin.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/plugin.h"

namespace quarvel::e2e {

// Reports {"ready": <path and query>} once it listens, then {"id", "answer"|"error"} per step.
inline constexpr const char* kStepPage = R"(<!doctype html>
<html><body style="margin:0;background:#2a7f3f;color:#fff;font:32px sans-serif">e2e steps
<script>
const ipc = window.__QUARVEL_IPC__;
const payloadOf = (e) => (e && typeof e === "object" && "payload" in e ? e.payload : e);
const report = (body) => ipc.invoke("plugin:e2e|report", body);
ipc.listen("e2e:step", (e) => {
  const step = payloadOf(e);
  ipc.invoke(step.command, step.args).then(
    (answer) => report({ id: step.id, answer: answer === undefined ? null : answer }),
    (error) => report({ id: step.id, error: String(error) }));
}).then(() => report({ ready: location.pathname + location.search }));
</script></body></html>)";

class PageSteps {
 public:
  // The `e2e` plugin whose `report` command takes the page's reports.
  shell::Plugin plugin() {
    shell::PluginSpec spec{.name = "e2e"};
    spec.invoke_handler = [this](shell::Invoke& invoke) {
      if (invoke.command() != "report") return false;
      reported(invoke.args());
      invoke.resolve(nullptr);
      return true;
    };
    return *shell::Plugin::create(std::move(spec));
  }

  // The last report that `match` accepts, waited for up to 30 seconds.
  std::optional<shell::Json> wait_report(const std::function<bool(const shell::Json&)>& match) {
    std::unique_lock lock(mutex_);
    std::optional<shell::Json> found;
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& r : reports_)
        if (match(r)) found = r;
      return found.has_value();
    });
    return found;
  }

  bool ready(const std::string& path) {
    return wait_report([&](const shell::Json& b) { return b.value("ready", "") == path; })
        .has_value();
  }

  // Has the page in `webview` invoke one command; answers its step number.
  int send(const shell::AppHandle& app, const std::string& webview, const std::string& command,
           shell::Json args) {
    const int id = ++step_id_;
    (void)app.emit_to(webview, "e2e:step", {{"id", id}, {"command", command}, {"args", args}});
    return id;
  }

  // The same, waiting for the answer: what the page got, or {"error": text}.
  shell::Json step(const shell::AppHandle& app, const std::string& webview,
                   const std::string& command, shell::Json args) {
    const int id = send(app, webview, command, std::move(args));
    auto r = wait_report([&](const shell::Json& b) { return b.value("id", 0) == id; });
    if (!r) return shell::Json{{"error", "no answer to " + command}};
    return r->contains("error") ? shell::Json{{"error", (*r)["error"]}} : (*r)["answer"];
  }

 private:
  void reported(shell::Json body) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(body));
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<shell::Json> reports_;
  int step_id_ = 0;
};

}  // namespace quarvel::e2e
