#pragma once

// The smallest of the application's own plugins, and the sample of how one is declared: a
// name, a command handler, and a typed description of its commands for the front end.

#include "shell/app.h"
#include "shell/ipc.h"
#include "shell/plugin.h"
#include "shell/typed_registry.h"

namespace quarvel::helloworld {

inline constexpr const char* kPluginName = "helloworld";

shell::TypedRegistry helloworld_command_registry();

bool helloworld_invoke_handler(shell::Invoke& invoke);

[[nodiscard]] shell::Result<shell::Plugin> helloworld_plugin_init();

}  // namespace quarvel::helloworld
