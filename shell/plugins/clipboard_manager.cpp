#include "shell/plugins/ready_made.h"

namespace quarvel::shell::plugins {

Result<Plugin> clipboard_manager() {
  PluginSpec spec;
  spec.name = "clipboard-manager";
  spec.invoke_handler = [](Invoke&) { return false; };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::plugins
