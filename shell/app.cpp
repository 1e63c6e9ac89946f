// The App itself: start, pump and the run loop.
#include "shell/app.h"

#include <cstdio>
#include <optional>

#include "platform/exit_signals.h"
#include "shell/app_core.h"

namespace quarvel::shell {

using detail::AppCore;

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

App::~App() {
  if (!core_) return;
  // Closed first: a drop hook may wait for a worker that is itself waiting for the loop.
  core_->close_loop();
  core_->run_drop_hooks();
  core_->teardown();
}

AppHandle App::handle() const {
  return AppHandle(core_);
}

Result<void> App::start(RunEventHandler handler) {
  core_->main_thread = std::this_thread::get_id();
  if (handler) core_->run_handler = std::move(handler);
  if (core_->started) return {};
  core_->started = true;
  if (core_->setup_hook) {
    auto r = core_->setup_hook(*this);
    if (!r) return std::unexpected("setup hook failed: " + r.error());
  }
  if (!core_->exit_code) {
    RunEvent ready;
    ready.kind = RunEvent::Kind::ready;
    core_->deliver_run_event(ready);
  }
  return {};
}

std::size_t App::pump() {
  core_->main_thread = std::this_thread::get_id();
  return core_->drain();
}

std::optional<int> App::exit_code() const {
  return core_->exit_code;
}

bool App::restart_requested() const {
  return core_->restart_requested;
}

int App::run(RunEventHandler handler) {
  core_->ran_loop = true;
  // Requests to end from outside the process become exit requests on the loop.
  std::optional<platform::ExitSignalWatcher> signals;
  if (core_->handle_signals) {
    signals.emplace([core = core_] { core->post([core] { core->request_exit(std::nullopt); }); });
  }
  auto started = start(std::move(handler));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    std::fflush(stderr);
    return 101;
  }
  if (!core_->exit_code) {
    core_->loop_running = true;
    auto core = core_;
    core_->backend->run([core] { core->drain(); });
    core_->loop_running = false;
  }
  core_->deliver_exit();
  // Nothing turns the loop any more: later requests must not wait in its queue for ever.
  core_->close_loop();
  return core_->exit_code.value_or(0);
}

}  // namespace quarvel::shell
