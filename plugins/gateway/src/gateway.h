#pragma once

// The gateway plugin: it starts the local agent runtime at every launch, reports it to the
// front end, and stops it before the application exits. A quit request starts a shutdown task
// that stops the agent and then asks the application to exit with code 0; a watchdog asks the
// same after a fixed delay, whatever the shutdown's state.

#include <memory>

#include "plugins/gateway/src/log_lines.h"
#include "plugins/gateway/src/manager.h"
#include "shell/app.h"
#include "shell/typed_registry.h"

namespace quarvel::gateway {

inline constexpr const char* kPluginName = "gateway";

// The plugin's own state beside the manager: the exit-in-progress flag and the watchdog's
// delay. It exists even when no manager does.
struct ExitCoordination {
  std::shared_ptr<ExitFlag> flag = std::make_shared<ExitFlag>();
  std::chrono::milliseconds watchdog{5000};
};

// True when this call started the shutdown (the caller holds the exit back); false when a
// shutdown was already under way.
bool on_exit_requested(const shell::AppHandle& app);

// The final clean-up on the exit event.
void on_app_exit(const shell::AppHandle& app);

bool gateway_invoke_handler(shell::Invoke& invoke);

// The restart command's operation: stop, wait for the port, start, all under one lifecycle hold.
std::expected<void, GatewayError> restart(GatewayManager& manager);

// The commands and types as the front end's typed bindings are generated from them.
shell::TypedRegistry command_descriptions();

shell::Result<shell::Plugin> gateway_plugin_init(GatewayOptions options = {});

}  // namespace quarvel::gateway
