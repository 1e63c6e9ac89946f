// The plugin's reactions to window events: the main window hides instead of closing, destroyed
// windows are forgotten, and the front end hears of both.

#include "log/log.h"
#include "plugins/windows/src/windows.h"
#include "shell/event_registry.h"

namespace quarvel::windows {

namespace {

void announce_state(const shell::Window& window) {
  // A question that fails counts as false: the event still goes out.
  auto flag = [](const shell::Result<bool>& answer) { return answer.value_or(false); };
  const bool maximized = flag(window.is_maximized());
  const bool fullscreen = flag(window.is_fullscreen());
  const bool minimized = flag(window.is_minimized());
  const shell::Json payload = {{"window", to_json(QuarvelWindow::Main)},
                               {"is_maximized", maximized},
                               {"is_fullscreen", fullscreen},
                               {"is_minimized", minimized}};
  if (auto sent = shell::emit_typed(window.app(), kPluginName, kWindowStateChanged, payload); !sent)
    log::warn(kEventsTarget, "Failed to emit the window-state-changed event: " + sent.error());
}

void hide_main_on_close(const shell::Window& window, const shell::WindowEvent& event) {
  log::info(kEventsTarget, "Received a close request for the main window");
  (void)save_window_geometry(window.app());
  // A window that cannot be hidden is let go rather than left open against the user's wish.
  if (!window.hide()) return;
  event.prevent_close();
  record_main_window_visibility(window.app(), false);
}

void forget(const shell::Window& window, QuarvelWindow identity) {
  auto app = window.app();
  if (auto state = app.try_state<State>()) state->remove(identity);
  (void)shell::emit_typed(app, kPluginName, kWindowDestroyed, {{"window", to_json(identity)}});
  // The indicator going away says nothing about the main window's visibility.
  if (identity == QuarvelWindow::Main) record_main_window_visibility(app, false);
}

}  // namespace

void handle_window_event(const shell::Window& window, const shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  if (event.kind == Kind::resized) {
    if (window.label() == "main") announce_state(window);
    return;
  }
  if (event.kind != Kind::close_requested && event.kind != Kind::destroyed) return;
  auto identity = parse_window_label(window.label());
  if (!identity) {
    log::warn(kEventsTarget, "Failed to parse the window label: " + identity.error());
    return;
  }
  if (event.kind == Kind::close_requested) {
    if (*identity == QuarvelWindow::Main) hide_main_on_close(window, event);
    return;
  }
  forget(window, *identity);
}

}  // namespace quarvel::windows
