#include "plugins/helloworld/src/helloworld.h"

#include <utility>

#include "shell/event_registry.h"

namespace quarvel::helloworld {

void CommandRegistry::mount_events(const shell::AppHandle& app) const {
  auto& registry = shell::EventRegistry::of(app);
  for (const auto& event : events) registry.record(plugin, event);
}

CommandRegistry helloworld_command_registry() {
  return CommandRegistry{
      .plugin = kPluginName,
      .commands = {CommandDescription{
          .name = "ping", .documentation = " 打印 Hello World", .arguments = {}}},
      .events = {},
  };
}

bool helloworld_invoke_handler(shell::Invoke& invoke) {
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
