#include "shell/plugins/ready_made.h"

namespace quarvel::shell::plugins {

Result<Plugin> shell() {
  PluginSpec spec;
  spec.name = "shell";
  spec.invoke_handler = [](Invoke&) { return false; };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::plugins
