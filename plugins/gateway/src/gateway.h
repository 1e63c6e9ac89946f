#pragma once

// The plugin that owns the agent runtime's lifetime. Two things must never happen at exit: the
// application leaving an agent behind, and the application hanging because the agent will not
// stop. So a quit first runs a shutdown that stops the agent before letting the exit through,
// and a watchdog lets it through anyway once the shutdown has had its time.

#include <memory>

#include "plugins/gateway/src/log_lines.h"
#include "plugins/gateway/src/manager.h"
#include "shell/app.h"
#include "shell/typed_registry.h"

namespace quarvel::gateway {

inline constexpr const char* kPluginName = "gateway";

// Kept apart from the manager because the exit path needs it even when no manager was ever
// created (no resources, or a start that failed early).
struct ExitCoordination {
  std::shared_ptr<ExitFlag> flag = std::make_shared<ExitFlag>();
  std::chrono::milliseconds watchdog{5000};
};

// The caller holds the exit back only when this call began the shutdown; a second quit while
// one is running must not start another.
bool on_exit_requested(const shell::AppHandle& app);

// Runs on every exit, whether the shutdown finished, was cut short by the watchdog or never
// ran: whatever agent is still there is stopped synchronously, as nothing else runs after it.
void on_app_exit(const shell::AppHandle& app);

bool gateway_invoke_handler(shell::Invoke& invoke);

// The restart command's operation: stop, wait for the port, start, all under one lifecycle hold.
[[nodiscard]] std::expected<void, GatewayError> restart(GatewayManager& manager);

// Read by the bindings generator only; nothing consults it at run time.
shell::TypedRegistry command_descriptions();

[[nodiscard]] shell::Result<shell::Plugin> gateway_plugin_init(GatewayOptions options = {});

}  // namespace quarvel::gateway
