/*
 * Collects the built-in plugins and turns tables of named commands into invoke handlers. A handler
 * looks the command up by name, runs it on the dispatching thread or as a runtime task, and
 * answers with its result. It returns false, leaving the invoke unanswered, when the table lacks
 * the name.
 */
#include "shell/core_plugins/core_plugins.h"

#include <exception>
#include <memory>
#include <string>

#include "shell/app.h"

namespace quarvel::shell::core {

std::string_view shell_version() {
  return QUARVEL_SHELL_VERSION;
}

Result<std::vector<Plugin>> core_plugins() {
  std::vector<Plugin> out;
  // The list's elements are const, so `made` is a copy that can be moved from.
  for (auto made : {resources_plugin(), app_plugin(), path_plugin(), image_plugin(), menu_plugin(),
                    tray_plugin(), event_plugin(), webview_plugin(), window_plugin()}) {
    if (!made) return std::unexpected(made.error());
    out.push_back(std::move(*made));
  }
  return out;
}

namespace {

using Table = std::vector<std::pair<std::string_view, Command>>;

// The pointer leads into the table, so it is good while the table lives unchanged.
const Command* find(const Table& table, std::string_view name) {
  for (const auto& [n, fn] : table)
    if (n == name) return &fn;
  return nullptr;
}

void run(const Command& fn, const Invoke& invoke) {
  try {
    auto answer = fn(invoke);
    if (answer)
      invoke.resolve(std::move(*answer));
    else
      invoke.reject(answer.error());
  } catch (const std::exception& e) {
    invoke.reject("command " + invoke.command() + " failed: " + e.what());
  }
}

}  // namespace

InvokeHandler command_table(Table commands) {
  return [table = std::make_shared<Table>(std::move(commands))](Invoke& invoke) {
    const Command* fn = find(*table, invoke.command());
    if (fn == nullptr) return false;
    run(*fn, invoke);
    return true;
  };
}

InvokeHandler command_table_on_runtime(Table commands) {
  return [table = std::make_shared<Table>(std::move(commands))](Invoke& invoke) {
    const Command* fn = find(*table, invoke.command());
    if (fn == nullptr) return false;
    // The task may outlive this call and the handler: it shares the table that `fn` points into
    // and copies the invoke.
    invoke.app().spawn([table, fn, invoke] { run(*fn, invoke); });
    return true;
  };
}

}  // namespace quarvel::shell::core
