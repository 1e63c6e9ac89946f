#pragma once

// The smallest of the application's own plugins, and the sample of how one is declared: a
// name, a command handler, and a typed description of its commands for the front end.

#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/ipc.h"
#include "shell/plugin.h"

namespace quarvel::helloworld {

inline constexpr const char* kPluginName = "helloworld";

// How a plugin describes its commands and events to the front end's typed bindings.
struct CommandDescription {
  std::string name;
  std::string documentation;
  std::vector<std::string> arguments;
};

struct CommandRegistry {
  std::string plugin;
  std::vector<CommandDescription> commands;
  std::vector<std::string> events;

  // Records the events under the plugin's name in the application's typed event registry.
  void mount_events(const shell::AppHandle& app) const;
};

CommandRegistry helloworld_command_registry();

bool helloworld_invoke_handler(shell::Invoke& invoke);

shell::Result<shell::Plugin> helloworld_plugin_init();

}  // namespace quarvel::helloworld
