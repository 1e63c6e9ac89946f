#pragma once

// The gateway plugin: its command names and the exit coordination. A quit request starts a
// shutdown task that stops the agent runtime and then asks the application to exit with code 0;
// a watchdog asks the same after a fixed delay, whatever the shutdown's state.

#include <atomic>
#include <chrono>

#include "shell/app.h"

namespace quarvel::gateway {

inline constexpr const char* kPluginName = "gateway";
inline constexpr const char* kLibTarget = "gateway::lib";
inline constexpr std::chrono::milliseconds kShutdownWatchdog{5000};

struct GatewayOptions {
  std::chrono::milliseconds watchdog = kShutdownWatchdog;
};

// The exit-in-progress flag: false at start, set once, never cleared. Managed by the plugin, so
// each application (one per process in the program) has its own.
struct ExitCoordination {
  std::atomic<bool> exit_in_progress{false};
  std::chrono::milliseconds watchdog = kShutdownWatchdog;
};

// True when this call started the shutdown (the caller holds the exit back); false when a
// shutdown was already under way.
bool on_exit_requested(const shell::AppHandle& app);

// The final clean-up on the exit event.
void on_app_exit(const shell::AppHandle& app);

bool gateway_invoke_handler(shell::Invoke& invoke);

shell::Result<shell::Plugin> gateway_plugin_init(GatewayOptions options = {});

}  // namespace quarvel::gateway
