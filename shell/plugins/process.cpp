#include "shell/app.h"
#include "shell/args.h"
#include "shell/plugins/ready_made.h"

namespace quarvel::shell::plugins {

// Both go through the application's exit sequence: the run-event handlers see the request and
// every plugin's exit work runs before the process ends or starts again.
Result<Plugin> process() {
  PluginSpec spec;
  spec.name = "process";
  spec.invoke_handler = [](Invoke& inv) {
    if (inv.command() == "exit") {
      auto code = args::get_optional<std::int32_t>(inv, "code");
      if (!code) return inv.reject(code.error()), true;
      inv.resolve(nullptr);
      inv.app().exit(code->value_or(0));
      return true;
    }
    if (inv.command() == "restart") {
      inv.resolve(nullptr);
      inv.app().restart();
      return true;
    }
    return false;
  };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::plugins
