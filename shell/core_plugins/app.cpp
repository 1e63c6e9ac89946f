// The app plugin: the application's facts as the front end asks for them.
#include "shell/app.h"

#include "shell/app_core.h"
#include "shell/args.h"
#include "shell/channel.h"
#include "shell/core_plugins/core_plugins.h"
#include "shell/page_listeners.h"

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
      // The page's channel hears the payload of every event of that name meant for pages.
      {"register_listener",
       [](const Invoke& invoke) -> Result<Json> {
         auto name = args::get<std::string>(invoke, "event");
         if (!name) return std::unexpected(name.error());
         if (auto checked = check_event_name(*name); !checked)
           return std::unexpected(checked.error());
         auto handler = args::get_channel(invoke, "handler");
         if (!handler) return std::unexpected(handler.error());
         invoke.app().core()->page_listeners.add(std::move(*name), EventTarget{},
                                                 std::move(*handler), PageListeners::Form::payload);
         return Json(nullptr);
       }},
      {"remove_listener",
       [](const Invoke& invoke) -> Result<Json> {
         auto name = args::get<std::string>(invoke, "event");
         if (!name) return std::unexpected(name.error());
         auto channel = args::get<std::uint64_t>(invoke, "channelId");
         if (!channel) return std::unexpected(channel.error());
         invoke.app().core()->page_listeners.remove_channel(invoke.caller().webview_label, *name,
                                                            *channel);
         return Json(nullptr);
       }},
  });
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::core
