#include "shell/plugins/ready_made.h"

namespace quarvel::shell::plugins {

Result<Plugin> store() {
  PluginSpec spec;
  spec.name = "store";
  spec.invoke_handler = [](Invoke&) { return false; };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::plugins
