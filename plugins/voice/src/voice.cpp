/*
 * Builds the voice plugin, whose invoke handler rejects the commands listed in kCommands as
 * unavailable and returns true; for other names it returns false and leaves the invocation alone.
 * Its setup does nothing.
 */
#include "plugins/voice/src/voice.h"

#include <string>

namespace quarvel::voice {

bool voice_invoke_handler(shell::Invoke& invoke) {
  for (auto name : kCommands) {
    if (invoke.command() == name) {
      invoke.reject("Command " + invoke.command() + " is not available in this build");
      return true;
    }
  }
  return false;
}

shell::Result<shell::Plugin> voice_plugin_init() {
  shell::PluginSpec spec;
  spec.name = kPluginName;
  spec.setup = [](const shell::AppHandle&) -> shell::Result<void> { return {}; };
  spec.invoke_handler = voice_invoke_handler;
  return shell::Plugin::create(std::move(spec));
}

}  // namespace quarvel::voice
