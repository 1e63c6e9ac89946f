#pragma once

// A plugin: a name, an initialisation step run when the application is built (in registration
// order), a command handler, and optional hooks on the application's events.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/ipc.h"
#include "shell/types.h"

namespace quarvel::shell {

class AppHandle;
class Window;
class Webview;

struct PluginSpec {
  std::string name;
  std::function<Result<void>(const AppHandle&)> setup;
  InvokeHandler invoke_handler;
  std::function<void(const AppHandle&, const RunEvent&)> on_event;
  std::function<void(const Window&, const WindowEvent&)> on_window_event;
  std::function<void(const Webview&, const PageLoadEvent&)> on_page_load;
  // Called on the event loop right after a window is created, before its creator goes on.
  std::function<void(const Window&)> on_window_created;
  // Called once when the application is dropped.
  std::function<void(const AppHandle&)> on_drop;
  // Scripts every page of the application runs before its own.
  std::vector<std::string> js_init_scripts;
};

class Plugin {
 public:
  // A name is lower-case ASCII letters, digits and "-", starting with a letter.
  [[nodiscard]] static Result<Plugin> create(PluginSpec spec);
  static bool valid_name(std::string_view name);

  const std::string& name() const { return spec_.name; }
  const PluginSpec& spec() const { return spec_; }

 private:
  explicit Plugin(PluginSpec spec) : spec_(std::move(spec)) {}
  PluginSpec spec_;
};

}  // namespace quarvel::shell
