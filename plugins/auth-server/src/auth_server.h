#pragma once

// The auth-server plugin: the sign-in callback server's commands. The commands are known by name;
// their work is not part of this build yet, so each answers an error saying so.

#include <array>
#include <string_view>

#include "shell/plugin.h"

namespace quarvel::auth_server {

inline constexpr const char* kPluginName = "auth-server";

inline constexpr std::array<std::string_view, 4> kCommands = {
    "stop_auth_server", "start_auth_server", "get_auth_server_url", "get_auth_server_port"};

bool auth_server_invoke_handler(shell::Invoke& invoke);

shell::Result<shell::Plugin> auth_server_plugin_init();

}  // namespace quarvel::auth_server
