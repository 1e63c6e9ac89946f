/*
 * Builds a plugin whose one command, ping, answers pong. The init function puts the name, the
 * command handler and a setup step into a spec and moves it into Plugin::create; the setup step
 * mounts the registry's events on the app.
 */
#include "plugins/helloworld/src/helloworld.h"

#include <utility>

namespace quarvel::helloworld {

shell::TypedRegistry helloworld_command_registry() {
  return shell::TypedRegistry{
      .plugin = kPluginName,
      .commands = {shell::TypedCommand{.name = "ping",
                                       .is_async = false,
                                       .result_type = "string",
                                       .error_type = {},
                                       .documentation = " 打印 Hello World"}},
  };
}

bool helloworld_invoke_handler(shell::Invoke& invoke) {
  // The match is exact. False leaves the invoke unresolved, so the caller can report it.
  if (invoke.command() != "ping") return false;
  invoke.resolve("pong");
  return true;
}

shell::Result<shell::Plugin> helloworld_plugin_init() {
  shell::PluginSpec spec;
  spec.name = kPluginName;
  spec.invoke_handler = helloworld_invoke_handler;
  spec.setup = [registry = helloworld_command_registry()](
                   const shell::AppHandle& app) -> shell::Result<void> {
    registry.mount_events(app);
    return {};
  };
  return shell::Plugin::create(std::move(spec));
}

}  // namespace quarvel::helloworld
