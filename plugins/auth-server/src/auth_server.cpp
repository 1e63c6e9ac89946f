#include "plugins/auth-server/src/auth_server.h"

#include <string>

namespace quarvel::auth_server {

bool auth_server_invoke_handler(shell::Invoke& invoke) {
  for (auto name : kCommands) {
    if (invoke.command() == name) {
      invoke.reject("Command " + invoke.command() + " is not available in this build");
      return true;
    }
  }
  return false;
}

shell::Result<shell::Plugin> auth_server_plugin_init() {
  shell::PluginSpec spec;
  spec.name = kPluginName;
  spec.setup = [](const shell::AppHandle&) -> shell::Result<void> { return {}; };
  spec.invoke_handler = auth_server_invoke_handler;
  return shell::Plugin::create(std::move(spec));
}

}  // namespace quarvel::auth_server
