#include "shell/plugins/ready_made.h"

namespace quarvel::shell::plugins {

Result<Plugin> window_state() {
  PluginSpec spec;
  spec.name = "window-state";
  spec.invoke_handler = [](Invoke&) { return false; };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::plugins
