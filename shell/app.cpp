// The App itself: start, pump and the run loop with its signal pipe.
#include "shell/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "shell/app_core.h"

namespace quarvel::shell {

using detail::AppCore;

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

App::~App() {
  if (!core_) return;
  AppHandle h(core_);
  for (const auto& p : core_->plugins)
    if (p.spec().on_drop) p.spec().on_drop(h);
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

namespace {

// SIGINT, SIGTERM and SIGHUP are turned into bytes on a pipe; a watcher thread turns them into exit
// requests on the loop. The handler does nothing but write, which is async-signal-safe.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

class SignalBridge {
 public:
  explicit SignalBridge(std::shared_ptr<AppCore> core) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    ::sigaction(SIGHUP, &sa, &old_hup_);
    installed_ = true;
    watcher_ = std::thread([core = std::move(core)] {
      char b = 0;
      while (::read(g_signal_pipe[0], &b, 1) == 1) {
        if (b == 0) break;
        core->post([core] { core->request_exit(std::nullopt); });
      }
    });
  }
  ~SignalBridge() {
    if (!installed_) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGHUP, &old_hup_, nullptr);
    char b = 0;
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
    watcher_.join();
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }

 private:
  bool installed_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_hup_ {};
  std::thread watcher_;
};

}  // namespace

int App::run(RunEventHandler handler) {
  std::optional<SignalBridge> signals;
  if (core_->handle_signals) signals.emplace(core_);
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
  return core_->exit_code.value_or(0);
}

}  // namespace quarvel::shell
