#pragma once

// The shell's own plugins. Every application gets them ahead of its own plugins; the front end
// reaches them as "plugin:<name>|<command>" like any other plugin, through admission.

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/ipc.h"
#include "shell/json.h"
#include "shell/plugin.h"

namespace quarvel::shell::core {

// The version of this shell, as `app|shell_version` reports it.
std::string_view shell_version();

// Every core plugin, in registration order.
[[nodiscard]] Result<std::vector<Plugin>> core_plugins();

[[nodiscard]] Result<Plugin> app_plugin();
[[nodiscard]] Result<Plugin> path_plugin();
[[nodiscard]] Result<Plugin> resources_plugin();
[[nodiscard]] Result<Plugin> image_plugin();
[[nodiscard]] Result<Plugin> menu_plugin();
[[nodiscard]] Result<Plugin> tray_plugin();
[[nodiscard]] Result<Plugin> event_plugin();
[[nodiscard]] Result<Plugin> webview_plugin();
[[nodiscard]] Result<Plugin> window_plugin();

// The answer of a command that only acts: null when it did, its error when it did not.
[[nodiscard]] inline Result<Json> done(Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

// A command handler made from a table of commands. A command runs on the thread that
// dispatches it (the event loop) and its result is the answer; names missing from the table
// are left to the shell's "not found". An exception becomes an error answer.
using Command = std::function<Result<Json>(const Invoke&)>;
InvokeHandler command_table(std::vector<std::pair<std::string_view, Command>> commands);

// The same, but each command runs as a task on the runtime: for commands that read files or
// decode data, which must not hold up the event loop.
InvokeHandler command_table_on_runtime(std::vector<std::pair<std::string_view, Command>> commands);

}  // namespace quarvel::shell::core
