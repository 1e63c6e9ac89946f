#include "shell/plugins/ready_made.h"

namespace quarvel::shell::plugins {

Result<Plugin> prevent_default() {
  PluginSpec spec;
  spec.name = "prevent-default";
  spec.invoke_handler = [](Invoke&) { return false; };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::plugins
