/*
 * Opens the two windows, hides the main one instead of closing it, keeps a record of which are
 * visible, and refuses the front end's window commands. windows_plugin_init ties this together:
 * its setup records the event names and gives the application a WindowsState, which has to happen
 * before visibility can be recorded. After that, show_window and handle_window_event both write to
 * that state, whose map is guarded by a mutex. Window events lead to a hide, to forgetting a
 * window, or to a message for the front end.
 */
#include "plugins/windows/src/windows.h"

#include <array>
#include <utility>

#include "log/log.h"
#include "shell/event_registry.h"

namespace quarvel::windows {

namespace {

// Names are compared whole and case-sensitively in windows_invoke_handler; a name absent from this
// list is reported there as not handled.
constexpr std::array<std::string_view, 19> kCommands = {
    "window_save_state",
    "window_close",
    "window_set_floating",
    "window_position",
    "window_get_floating",
    "window_minimize",
    "window_destroy",
    "window_unmaximize",
    "window_show",
    "window_hide",
    "window_resize_default",
    "window_is_visible",
    "window_navigate",
    "window_traffic_light_center_y",
    "window_is_maximized",
    "window_emit_navigate",
    "window_maximize",
    "window_restore_state",
    "window_set_dock_visibility",
};

// These must stay equal to the names passed to emit_typed below, since setup records exactly this
// list with the event registry.
constexpr std::array<std::string_view, 2> kEvents = {"window-state-changed", "window-destroyed"};

// Example: the indicator with the query "mode=small" gives "/indicator?mode=small". The query is
// not encoded here.
std::string page_of(QuarvelWindow window, const std::optional<std::string>& query) {
  std::string page = window == QuarvelWindow::Main ? "/main" : "/indicator";
  if (query) page += "?" + *query;
  return page;
}

// Each question falls back to false on its own, so one failed answer neither stops the event nor
// affects the other flags.
void emit_state_changed(const shell::Window& window) {
  auto flag = [](const shell::Result<bool>& r) { return r.value_or(false); };
  shell::Json payload = {{"window", to_json(QuarvelWindow::Main)},
                         {"is_maximized", flag(window.is_maximized())},
                         {"is_fullscreen", flag(window.is_fullscreen())},
                         {"is_minimized", flag(window.is_minimized())}};
  auto sent = shell::emit_typed(window.app(), kPluginName, "window-state-changed", payload);
  if (!sent)
    log::warn(kEventsTarget, "Failed to emit the window-state-changed event: " + sent.error());
}

}  // namespace

std::string_view window_label(QuarvelWindow window) {
  return window == QuarvelWindow::Main ? "main" : "indicator";
}

std::expected<QuarvelWindow, std::string> parse_window_label(std::string_view label) {
  if (label == "main") return QuarvelWindow::Main;
  if (label == "indicator") return QuarvelWindow::Indicator;
  return std::unexpected(std::string("VariantNotFound"));
}

shell::Json to_json(QuarvelWindow window) {
  return shell::Json{{"type", std::string(window_label(window))}};
}

std::string WindowsPluginError::to_string() const {
  return kind == Kind::monitor_not_found ? "monitor not found" : shell_error;
}

// Adds the window or overwrites its earlier value, so the latest report wins.
void WindowsState::record_visibility(QuarvelWindow window, bool visible) {
  std::lock_guard lock(mutex_);
  visible_[window] = visible;
}

void WindowsState::forget(QuarvelWindow window) {
  std::lock_guard lock(mutex_);
  visible_.erase(window);
}

// There are three answers: true, false, and nullopt for a window nobody has recorded or that was
// forgotten. Callers should not read nullopt as hidden.
std::optional<bool> WindowsState::visible(QuarvelWindow window) const {
  std::lock_guard lock(mutex_);
  auto it = visible_.find(window);
  if (it == visible_.end()) return std::nullopt;
  return it->second;
}

void record_main_window_visibility(const shell::AppHandle& app, bool visible) {
  if (auto state = app.try_state<WindowsState>())
    state->record_visibility(QuarvelWindow::Main, visible);
}

// Only a missing window uses the query; a live one is brought forward with the page it has. Every
// failure returns before the visibility is recorded.
std::expected<shell::Window, WindowsPluginError> show_window(const shell::AppHandle& app,
                                                             QuarvelWindow window,
                                                             std::optional<std::string> query) {
  const std::string label(window_label(window));
  auto fail = [](std::string text) {
    return std::unexpected(WindowsPluginError::from_shell(std::move(text)));
  };
  std::optional<shell::Window> shown = app.get_window(label);
  if (!shown) {
    // Only label, address and title are set; everything else keeps the configuration's defaults.
    shell::WindowConfig config;
    config.label = label;
    config.url = shell::WebviewUrl::app(page_of(window, query));
    config.title = app.config().product_name;
    auto created = app.create_window(std::move(config));
    if (!created) return fail(created.error());
    shown = *created;
  } else {
    // A live window is taken out of the minimized state first, then focused and shown; the first
    // step to fail ends the call with its error.
    auto minimized = shown->is_minimized();
    if (!minimized) return fail(minimized.error());
    if (*minimized) {
      if (auto r = shown->unminimize(); !r) return fail(r.error());
    }
    if (auto r = shown->set_focus(); !r) return fail(r.error());
    if (auto r = shown->show(); !r) return fail(r.error());
  }
  // Covers both paths and both windows, but only after the shell calls have succeeded.
  if (auto state = app.try_state<WindowsState>()) state->record_visibility(window, true);
  return *shown;
}

void handle_window_event(const shell::Window& window, const shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  const std::string& label = window.label();
  switch (event.kind) {
    case Kind::resized:
      if (label == "main") emit_state_changed(window);
      return;
    case Kind::close_requested: {
      auto parsed = parse_window_label(label);
      if (!parsed) {
        log::warn(kEventsTarget, "Failed to parse the window label: " + parsed.error());
        return;
      }
      // The indicator's close request is not prevented, so it goes ahead.
      if (*parsed != QuarvelWindow::Main) return;
      log::info(kEventsTarget, "Received a close request for the main window");
      // The window's geometry is saved by the window-state plugin; nothing of ours to write yet.
      if (!window.hide()) return;
      // Reached only when the hide worked. If it failed, the close goes ahead, so the user is not
      // left with a window that ignores the request.
      event.prevent_close();
      record_main_window_visibility(window.app(), false);
      return;
    }
    case Kind::destroyed: {
      auto parsed = parse_window_label(label);
      if (!parsed) {
        log::warn(kEventsTarget, "Failed to parse the window label: " + parsed.error());
        return;
      }
      auto app = window.app();
      if (auto state = app.try_state<WindowsState>()) state->forget(*parsed);
      (void)shell::emit_typed(app, kPluginName, "window-destroyed", {{"window", to_json(*parsed)}});
      record_main_window_visibility(app, false);
      return;
    }
    default:
      return;
  }
}

// The result says whether the name belongs to this plugin, not whether the command succeeded.
// "window_show" is rejected with a message and gives true; an unlisted name gives false with the
// invocation left unanswered.
bool windows_invoke_handler(shell::Invoke& invoke) {
  for (auto name : kCommands) {
    if (invoke.command() == name) {
      invoke.reject("Command " + invoke.command() + " is not available in this build");
      return true;
    }
  }
  return false;
}

shell::Result<shell::Plugin> windows_plugin_init() {
  shell::PluginSpec spec;
  spec.name = kPluginName;
  spec.setup = [](const shell::AppHandle& app) -> shell::Result<void> {
    // Taken by reference, so the names land in the application's own registry and not in a copy.
    auto& registry = shell::EventRegistry::of(app);
    for (auto event : kEvents) registry.record(kPluginName, event);
    app.manage(std::make_shared<WindowsState>());
    return {};
  };
  spec.invoke_handler = windows_invoke_handler;
  return shell::Plugin::create(std::move(spec));
}

}  // namespace quarvel::windows
