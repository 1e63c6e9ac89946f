#pragma once

// The sign-in callback server as a plugin. It starts with the application so that its address
// exists before anything needs it, and the address goes into the environment because that is
// how child processes started afterwards find it.

#include "plugins/auth-server/src/server.h"
#include "shell/plugin.h"
#include "shell/typed_registry.h"

namespace quarvel::auth_server {

inline constexpr const char* kPluginName = "auth-server";
inline constexpr const char* kLibTarget = "auth_server::lib";

// The commands as the front end's typed bindings describe them; none takes an argument of its
// own. The handler takes exactly these.
shell::TypedRegistry auth_server_command_registry();

bool auth_server_invoke_handler(shell::Invoke& invoke);

// The time-outs and limits of the server may be given, so that slow clients can be tried fast.
[[nodiscard]] shell::Result<shell::Plugin> auth_server_plugin_init(ServerOptions options = {});

}  // namespace quarvel::auth_server
