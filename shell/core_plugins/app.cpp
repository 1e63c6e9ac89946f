// The app plugin: the application's facts as the front end asks for them.
#include "shell/app.h"

#include "shell/core_plugins/core_plugins.h"

namespace quarvel::shell::core {

Result<Plugin> app_plugin() {
  PluginSpec spec;
  spec.name = "app";
  spec.invoke_handler = command_table({
      {"version",
       [](const Invoke& invoke) -> Result<Json> { return invoke.app().config().version; }},
      {"name",
       [](const Invoke& invoke) -> Result<Json> { return invoke.app().config().product_name; }},
      {"identifier",
       [](const Invoke& invoke) -> Result<Json> { return invoke.app().config().identifier; }},
      {"shell_version", [](const Invoke&) -> Result<Json> { return std::string(shell_version()); }},
      // This build runs from where it was built or copied, not from an installer's package.
      {"bundle_type", [](const Invoke&) -> Result<Json> { return Json(nullptr); }},
      {"supports_multiple_windows", [](const Invoke&) -> Result<Json> { return true; }},
  });
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::core
