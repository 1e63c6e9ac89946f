/*
 * Ties the gateway to the life of the application. Set-up registers the exit state and the
 * manager, then starts the early start task and the supervisor. The first exit request is held
 * back while a task stops the agent and then exits the application itself, with a watchdog in case
 * the stop hangs. The app-exit and plugin-drop hooks run a final clean-up for whatever is left.
 * One exit flag, shared with the manager, links these paths.
 */
#include <string>

#include "platform/environment.h"
#include "plugins/gateway/src/gateway.h"
#include "plugins/gateway/src/home.h"
#include "plugins/gateway/src/manager.h"
#include "plugins/gateway/src/supervisor.h"

namespace quarvel::gateway {

namespace {

// Used only when the plugin's state is missing, so the flag still exists once per process.
ExitCoordination& fallback_coordination() {
  static ExitCoordination coordination;
  return coordination;
}

std::shared_ptr<ExitCoordination> coordination_of(const shell::AppHandle& app) {
  if (auto managed = app.try_state<ExitCoordination>()) return managed;
  // This shared_ptr points at the static object but owns nothing, so releasing it never deletes
  // the object.
  return {std::shared_ptr<ExitCoordination>{}, &fallback_coordination()};
}

void start_watchdog(const shell::AppHandle& app, std::chrono::milliseconds delay) {
  // Weak: a watchdog left over after the exit must not keep the application alive.
  app.runtime().spawn_after(delay, [weak = shell::WeakAppHandle(app), delay] {
    GW_WARN(kLibTarget, "App shutdown is still blocked after timeout; forcing exit: timeout_ms={}",
            delay.count());
    if (auto handle = weak.lock()) handle->exit(0);
  });
}

void shutdown_task(const shell::AppHandle& app, std::chrono::milliseconds watchdog) {
  const auto started = std::chrono::steady_clock::now();
  GW_INFO(kLibTarget, "Agent shutdown task started");
  // Armed before the stop, because stop() waits for the lifecycle lock, which a start in progress
  // can hold for seconds.
  start_watchdog(app, watchdog);
  if (auto manager = app.try_state<GatewayManager>()) {
    const auto before = snapshot(*manager);
    GW_INFO(kLibTarget,
            "Gateway shutdown snapshot before stop: status={}, port={}, pid={}, uptime_secs={}, "
            "has_error={}",
            status_log(before.status), before.port, opt(before.pid), opt(before.uptime_secs),
            yes_no(before.error.has_value()));
    // The snapshots on either side only feed the log; the stop runs whatever status they show.
    stop(*manager);
    const auto after = snapshot(*manager);
    GW_INFO(kLibTarget,
            "Agent stopped before app exit: elapsed_ms={}, final_status={}, final_pid={}, "
            "has_error={}",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count(),
            status_log(after.status), opt(after.pid), yes_no(after.error.has_value()));
  } else {
    GW_WARN(kLibTarget, "Gateway state is unavailable in shutdown task; skipping async agent stop");
  }
  GW_INFO(kLibTarget, "Agent shutdown finished; exiting app");
  // Should this raise another exit request, on_exit_requested finds the flag set and lets it
  // through.
  app.exit(0);
}

// Test builds let a whole-program test give the agent a port of its own, so parallel runs and
// a developer's running copy never meet on the default port.
void apply_test_overrides([[maybe_unused]] GatewayOptions& options) {
#ifdef QUARVEL_GATEWAY_TEST_HOOKS
  if (auto port = platform::get_env("QUARVEL_GATEWAY_TEST_PORT")) {
    try {
      const unsigned long value = std::stoul(*port);
      // The range is checked before narrowing, since 65537 would otherwise turn into port 1. Text
      // that is no number makes stoul throw, and the given port stays.
      if (value > 0 && value <= 65535) options.port = static_cast<std::uint16_t>(value);
    } catch (const std::exception&) {
    }
  }
#endif
}

}  // namespace

// True means the exit must wait, because the shutdown task will end the application itself; false
// lets the current request continue.
bool on_exit_requested(const shell::AppHandle& app) {
  auto coordination = coordination_of(app);
  // Setting and testing are one atomic step, so when the tray event and another request arrive
  // together, just one of them starts the shutdown task.
  if (coordination->flag->set()) {
    GW_INFO(kLibTarget, "Shutdown is already in progress; current exit request will continue");
    return false;
  }
  GW_INFO(kLibTarget, "Starting agent shutdown before app exit: gateway_state_available={}",
          yes_no(app.try_state<GatewayManager>() != nullptr));
  if (auto sent = app.emit("app-exit-started", nullptr); !sent)
    GW_WARN(kLibTarget, "Failed to emit app-exit-started before agent shutdown: {}", sent.error());
  const auto watchdog = coordination->watchdog;
  // The task holds its own copy of the handle, so the application stays alive until the stop is
  // done.
  app.spawn([app, watchdog] { shutdown_task(app, watchdog); });
  return true;
}

void on_app_exit(const shell::AppHandle& app) {
  // Covers an exit that never went through on_exit_requested. The earlier value does not matter
  // here, as the clean-up runs either way.
  coordination_of(app)->flag->set();
  if (auto manager = app.try_state<GatewayManager>()) {
    GW_INFO(kLibTarget,
            "Running final agent cleanup during app exit with synchronous best-effort HTTP exit");
    final_cleanup(*manager);
  } else {
    GW_INFO(kLibTarget, "Gateway state is unavailable during app exit; no agent cleanup is needed");
  }
}

shell::Result<shell::Plugin> gateway_plugin_init(GatewayOptions options) {
  // Must come before the set-up lambda below, which captures `options` by value and would miss a
  // later change.
  apply_test_overrides(options);
  shell::PluginSpec spec;
  spec.name = kPluginName;
  spec.setup = [options](const shell::AppHandle& app) -> shell::Result<void> {
    auto coordination = std::make_shared<ExitCoordination>();
    coordination->watchdog = options.timings.shutdown_watchdog;
    // Registered before anything is started, so that an exit request finds this flag and not the
    // fallback one.
    app.manage(coordination);

    // Runs before the start task so that the agent meets an updated home. A failure is logged and
    // set-up goes on, leaving the agent with the home as it is.
    if (auto prepared = prepare_home(GatewayFolders(shell::WeakAppHandle(app), options.folders));
        !prepared)
      GW_ERROR(kLibTarget, "Failed to initialize the gateway home directory: {}",
               prepared.error().to_string());

    // Gets the same flag as the coordination object, so exiting() turns true as soon as any exit
    // path sets it.
    auto manager = std::make_shared<GatewayManager>(app, options, coordination->flag);
    app.manage(manager);
    // The captured shared_ptr keeps the manager alive for as long as the task needs it.
    app.spawn([manager] { early_start_task(manager); });
    start_supervisor(app, options.timings.supervisor_tick);

    // A weak handle: the listener lives in the application it would otherwise keep alive.
    app.listen("app-request-exit", [weak = shell::WeakAppHandle(app)](const shell::Event&) {
      auto handle = weak.lock();
      if (!handle) return;
      GW_INFO(kLibTarget, "Received the app-request-exit event from the tray");
      (void)on_exit_requested(*handle);
    });
    GW_INFO(kLibTarget, "Gateway plugin initialized");
    return {};
  };
  spec.on_drop = [](const shell::AppHandle& app) {
    coordination_of(app)->flag->set();
    GW_INFO(kLibTarget, "Gateway plugin dropped");
    if (auto manager = app.try_state<GatewayManager>()) {
      GW_INFO(kLibTarget,
              "Running final agent cleanup during gateway plugin drop: exit_in_progress={}",
              yes_no(manager->exiting()));
      // on_app_exit may already have run this clean-up, so it has to cope with a second call.
      final_cleanup(*manager);
    } else {
      GW_INFO(kLibTarget,
              "Gateway state is unavailable during plugin drop; no agent cleanup is needed");
    }
  };
  spec.invoke_handler = gateway_invoke_handler;
  return shell::Plugin::create(std::move(spec));
}

}  // namespace quarvel::gateway
