/*
 * Holds an application exit back while a shutdown task runs, then lets the task end the
 * application. The first exit request flips an atomic flag, emits an event and spawns the task,
 * which arms a watchdog before its other work; a request that finds the flag set is let through.
 * The exit and drop hooks set the same flag. With no agent runtime attached, the task only logs
 * the skipped stop, and the known gateway commands are rejected.
 */
#include "plugins/gateway/src/gateway.h"

#include <array>
#include <memory>
#include <string_view>

#include "log/log.h"

namespace quarvel::gateway {

namespace {

// A name missing from this list makes gateway_invoke_handler return false, so the caller sees an
// unknown command instead of the "not available" reply.
constexpr std::array<std::string_view, 6> kCommands = {
    "gateway_start",
    "gateway_stop",
    "gateway_restart",
    "get_gateway_info",
    "workspace_apply_directory",
    "workspace_clear_override",
};

// Used only when the plugin's state is missing, so the flag still exists once per process.
ExitCoordination& fallback_coordination() {
  static ExitCoordination coordination;
  return coordination;
}

std::shared_ptr<ExitCoordination> coordination_of(const shell::AppHandle& app) {
  if (auto managed = app.try_state<ExitCoordination>()) return managed;
  // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing, so
  // the static object is never deleted through it. Callers can dereference the result without a
  // check in both cases.
  return {std::shared_ptr<ExitCoordination>{}, &fallback_coordination()};
}

// The agent runtime is not part of this build: there is never a manager to stop.
constexpr bool kGatewayStateAvailable = false;

void start_watchdog(const shell::AppHandle& app, std::chrono::milliseconds delay) {
  // Weak: a watchdog left over after the exit must not keep the application alive.
  std::weak_ptr<shell::detail::AppCore> weak = app.core();
  app.runtime().spawn_after(delay, [weak, delay] {
    log::warn(kLibTarget,
              "[Gateway] App shutdown is still blocked after timeout; forcing exit: timeout_ms=" +
                  std::to_string(delay.count()));
    // If the application is already gone, the lock fails and the watchdog does nothing beyond its
    // log line.
    if (auto core = weak.lock()) shell::AppHandle(core).exit(0);
  });
}

// The watchdog is armed first so that its time also covers every later step. A stop added here
// belongs between that call and the final exit.
void shutdown_task(const shell::AppHandle& app, std::chrono::milliseconds watchdog) {
  log::info(kLibTarget, "[Gateway] Agent shutdown task started");
  start_watchdog(app, watchdog);
  if (!kGatewayStateAvailable)
    log::warn(kLibTarget,
              "[Gateway] Gateway state is unavailable in shutdown task; skipping async agent stop");
  log::info(kLibTarget, "[Gateway] Agent shutdown finished; exiting app");
  app.exit(0);
}

}  // namespace

bool on_exit_requested(const shell::AppHandle& app) {
  auto coordination = coordination_of(app);
  // The exchange reads and sets the flag in one step, so of two simultaneous requests exactly one
  // sees false and starts the shutdown.
  if (coordination->exit_in_progress.exchange(true)) {
    log::info(kLibTarget,
              "[Gateway] Shutdown is already in progress; current exit request will continue");
    return false;
  }
  log::info(kLibTarget, std::string("[Gateway] Starting agent shutdown before app exit: "
                                    "gateway_state_available=") +
                            (kGatewayStateAvailable ? "true" : "false"));
  // A failed emit is only logged; the shutdown goes ahead without it.
  if (auto sent = app.emit("app-exit-started", nullptr); !sent)
    log::warn(kLibTarget,
              "[Gateway] Failed to emit app-exit-started before agent shutdown: " + sent.error());
  const auto watchdog = coordination->watchdog;
  app.spawn([app, watchdog] { shutdown_task(app, watchdog); });
  return true;
}

void on_app_exit(const shell::AppHandle& app) {
  // Once the flag is set, a late exit request passes straight through instead of spawning a
  // shutdown task.
  coordination_of(app)->exit_in_progress.store(true);
  log::info(kLibTarget,
            "[Gateway] Gateway state is unavailable during app exit; no agent cleanup is needed");
}

bool gateway_invoke_handler(shell::Invoke& invoke) {
  for (auto name : kCommands) {
    if (invoke.command() == name) {
      invoke.reject("Command " + invoke.command() + " is not available in this build");
      return true;
    }
  }
  return false;
}

shell::Result<shell::Plugin> gateway_plugin_init(GatewayOptions options) {
  shell::PluginSpec spec;
  spec.name = kPluginName;
  spec.setup = [options](const shell::AppHandle& app) -> shell::Result<void> {
    auto coordination = std::make_shared<ExitCoordination>();
    // The delay is set before the object is managed, so whoever finds it through the application
    // state already sees the configured value.
    coordination->watchdog = options.watchdog;
    app.manage(coordination);
    // A weak handle: the listener lives in the application it would otherwise keep alive.
    std::weak_ptr<shell::detail::AppCore> weak = app.core();
    // An event cannot be held back, so the result of on_exit_requested is dropped: the spawned
    // task makes the exit itself. A repeated event during a shutdown changes nothing.
    app.listen("app-request-exit", [weak](const shell::Event&) {
      auto core = weak.lock();
      if (!core) return;
      shell::AppHandle handle(core);
      log::info(kLibTarget, "[Gateway] Received the app-request-exit event from the tray");
      (void)on_exit_requested(handle);
    });
    return {};
  };
  spec.on_drop = [](const shell::AppHandle& app) {
    coordination_of(app)->exit_in_progress.store(true);
    log::info(kLibTarget, "[Gateway] Gateway plugin dropped");
    log::info(
        kLibTarget,
        "[Gateway] Gateway state is unavailable during plugin drop; no agent cleanup is needed");
  };
  spec.invoke_handler = gateway_invoke_handler;
  return shell::Plugin::create(std::move(spec));
}

}  // namespace quarvel::gateway
