/*
 * Reaches the desktop clipboard by handing the work to the event loop. A read posts its request
 * and blocks the calling thread until an answer or the timeout, while a write returns whatever the
 * backend's call gives.
 */
#include "shell/clipboard.h"

#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "shell/app.h"
#include "shell/app_core.h"

namespace quarvel::shell {

std::optional<std::string> read_clipboard(const AppHandle& app, std::vector<std::string> targets,
                                          std::chrono::milliseconds timeout) {
  // The toolkit answers on its loop, possibly after we stopped waiting: the first answer wins.
  struct Answer {
    // Setting a promise twice throws, so the flag turns later answers into no-ops.
    std::once_flag once;
    std::promise<std::optional<std::string>> promise;
  };
  // The callback shares ownership, so an answer after the timeout still finds live memory.
  auto answer = std::make_shared<Answer>();
  auto future = answer->promise.get_future();
  auto done = [answer](std::optional<std::string> contents) {
    std::call_once(answer->once, [&] { answer->promise.set_value(std::move(contents)); });
  };
  const auto& core = app.core();
  const bool queued = core->post([core, targets = std::move(targets), done] {
    core->backend->request_clipboard(targets, done);
  });
  // A request that was not queued gets no answer, so waiting would waste the timeout.
  if (!queued) return std::nullopt;
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

Result<void> write_clipboard_text(const AppHandle& app, std::string text) {
  const auto& core = app.core();
  return app.run_on_main(
      [core, text = std::move(text)] { return core->backend->write_clipboard_text(text); });
}

}  // namespace quarvel::shell
