/*
 * Switches off the web view defaults picked in SuppressedDefaults, such as reload, find and print
 * keys. The flags travel two ways: suppression_script turns them into JavaScript that the plugin
 * injects, and setup puts a copy into the application's managed state.
 */
#include "shell/prevent_default.h"

#include "shell/app.h"
#include "shell/plugins/ready_made.h"

namespace quarvel::shell {

std::string suppression_script(const SuppressedDefaults& s) {
  auto flag = [](bool on) { return on ? "true" : "false"; };
  // The three key flags become script constants tested on each key press, while the context-menu
  // and drop parts are left out entirely when off. Letters are lowercased, so Ctrl+Shift+R, which
  // reports "R", still matches "r". Key and menu listeners run in the capture phase, ahead of
  // handlers on page elements; the drop listeners bubble, so the page can take a drop first.
  return std::string("(function () {\n  const reload = ") + flag(s.reload) +
         ", find = " + flag(s.find) + ", print = " + flag(s.print) + ";\n" +
         R"JS(  window.addEventListener("keydown", (e) => {
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    const mod = e.ctrlKey || e.metaKey;
    if ((reload && (key === "F5" || (mod && key === "r"))) ||
        (find && (key === "F3" || (mod && (key === "f" || key === "g")))) ||
        (print && mod && key === "p"))
      e.preventDefault();
  }, true);
  if (print) window.print = function () {};
)JS" +
         (s.context_menu
              ? R"JS(  window.addEventListener("contextmenu", (e) => e.preventDefault(), true);
)JS"
              : "") +
         (s.drop_navigation
              ? R"JS(  // Where the page takes no drop itself, nothing may be dropped, so nothing navigates.
  window.addEventListener("dragover", (e) => {
    if (e.defaultPrevented) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = "none";
  });
  window.addEventListener("drop", (e) => e.preventDefault());
)JS"
              : "") +
         "})();";
}

namespace plugins {

Result<Plugin> prevent_default(SuppressedDefaults suppressed) {
  PluginSpec spec;
  spec.name = "prevent-default";
  spec.js_init_scripts.push_back(suppression_script(suppressed));
  // The backend also turns off what it can natively, in every web view, remote pages included.
  spec.setup = [suppressed](const AppHandle& app) -> Result<void> {
    app.manage(std::make_shared<SuppressedDefaults>(suppressed));
    return {};
  };
  // The plugin has no commands, so every name is left unhandled.
  spec.invoke_handler = [](Invoke&) { return false; };
  return Plugin::create(std::move(spec));
}

Result<Plugin> prevent_default() {
  return prevent_default(SuppressedDefaults::all());
}

}  // namespace plugins
}  // namespace quarvel::shell
