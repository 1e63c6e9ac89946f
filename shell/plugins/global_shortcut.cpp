#include "shell/plugins/ready_made.h"

namespace quarvel::shell::plugins {

Result<Plugin> global_shortcut() {
  PluginSpec spec;
  spec.name = "global-shortcut";
  spec.invoke_handler = [](Invoke&) { return false; };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::plugins
