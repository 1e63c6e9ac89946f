#pragma once

// The windows plugin: the application's two windows ("main" and "indicator"). It creates them
// on their first show, keeps their minimum sizes, saves and restores their geometry through the
// window-state store, tracks the main window's visibility, reacts to their window events and
// offers the front end nineteen commands on them.

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/typed_registry.h"

namespace quarvel::windows {

inline constexpr const char* kPluginName = "windows";
inline constexpr const char* kLibTarget = "windows";
inline constexpr const char* kExtTarget = "windows::ext";
inline constexpr const char* kEventsTarget = "windows::events";

// ------------------------------------------------------------------------------ identities

// NOLINTNEXTLINE(readability-identifier-naming): these values keep their published names
enum class QuarvelWindow { Main, Indicator };

std::string_view window_label(QuarvelWindow window);  // "main", "indicator"
std::string_view window_name(QuarvelWindow window);   // "Main", "Indicator": for log lines
// "main" or "indicator", exactly; anything else fails with the text "VariantNotFound".
[[nodiscard]] std::expected<QuarvelWindow, std::string> parse_window_label(std::string_view label);
// {"type": "main"} / {"type": "indicator"}
shell::Json to_json(QuarvelWindow window);
// Reads {"type": <label>} (an optional "value" must be null; other members are ignored) or
// [<label>, null]. The error is the decoder's message.
[[nodiscard]] shell::Result<QuarvelWindow> window_from_json(const shell::Json& value);

// The error of the plugin's operations.
struct WindowsPluginError {
  enum class Kind { monitor_not_found, shell };
  Kind kind = Kind::shell;
  std::string shell_error;  // the wrapped shell error's display text

  static WindowsPluginError monitor_not_found() { return {Kind::monitor_not_found, {}}; }
  static WindowsPluginError from_shell(std::string text) { return {Kind::shell, std::move(text)}; }
  // "monitor not found", or the shell error's own text.
  std::string to_string() const;
  // "MonitorNotFound", or "ShellError(<text>)".
  std::string debug() const;
};

template <class T>
using Expected = std::expected<T, WindowsPluginError>;

// ----------------------------------------------------------------------------------- state

// What the plugin records of one window. Only the main window's session id and `shown` mean
// anything; the indicator's entry carries its floating flag alone.
struct WindowEntry {
  std::string session_id;  // UUID v4 of the main window's current showing
  bool floating = false;   // the last value window_set_floating applied
  bool shown = false;      // the main window is recorded as shown
};

// The plugin's managed state: one entry per window that something recorded.
class State {
 public:
  bool floating(QuarvelWindow window) const;  // false without an entry
  void set_floating(QuarvelWindow window, bool floating);
  void remove(QuarvelWindow window);
  std::optional<WindowEntry> entry(QuarvelWindow window) const;

 private:
  friend void record_main_window_visibility(const shell::AppHandle& app, bool shown);
  mutable std::mutex mutex_;
  std::map<QuarvelWindow, WindowEntry> entries_;
};

// The live window with the identity's label whose own web view carries the same label.
std::optional<shell::Window> window_label_of(const shell::AppHandle& app, QuarvelWindow window);

// ----------------------------------------------------------------- showing and creating

// Creates the window when it is missing (application page "/main" or "/indicator", followed by
// "?" and the query verbatim when one is given); otherwise brings it forward. The main window
// is then restored from the minimized state, focused and shown, and recorded as shown; the
// indicator is placed at the bottom centre of its monitor and shown, without focus.
[[nodiscard]] Expected<shell::Window> show_window(
    const shell::AppHandle& app, QuarvelWindow window,
    const std::optional<std::string>& query = std::nullopt);

// The size a window is created with and window_resize_default gives back, in logical pixels:
// 1200 x 800 for the main window, 280 x 34 for the indicator.
shell::LogicalSize default_inner_size(QuarvelWindow window);

// The indicator's place: bottom centre of the monitor it is on, 50 px above the bottom edge.
[[nodiscard]] Expected<void> place_indicator(const shell::Window& indicator);

// Grows a window that is not minimized to at least 1000 x 700 (main) or 280 x 34 (indicator)
// logical pixels, logging the clamp.
[[nodiscard]] Expected<void> ensure_min_inner_size(const shell::Window& window,
                                                   QuarvelWindow identity);

// Records the main window as shown or hidden. A hidden-to-shown change draws a new session id;
// every change is logged with the session id.
void record_main_window_visibility(const shell::AppHandle& app, bool shown);

// ---------------------------------------------------------------- saved window geometry

// Writes the size and position of every window in the window-state store that still exists
// (maximized and minimized windows keep their stored values), then logs "Saved the window
// state". A failure is logged as a warning with the reason and returned.
[[nodiscard]] shell::Result<void> save_window_geometry(const shell::AppHandle& app);

// Puts one window back to its saved size and position when the state file exists, then applies
// the minimum-size guard.
[[nodiscard]] Expected<void> restore_window_geometry(const shell::AppHandle& app,
                                                     QuarvelWindow window);

// --------------------------------------------------------------------- events, commands

// The typed events, recorded under the plugin's name: they go out as "plugin:windows:<name>".
inline constexpr const char* kWindowStateChanged = "window-state-changed";
inline constexpr const char* kWindowDestroyed = "window-destroyed";
inline constexpr const char* kNavigate = "navigate";
inline constexpr const char* kMainWindowState = "main-window-state";

// The application core passes every window event of every window here first.
void handle_window_event(const shell::Window& window, const shell::WindowEvent& event);

// A preset horizontal place on the window's monitor; every one centres vertically.
enum class KnownPosition { left_half, right_half, center };
// A JSON string naming one value, or an object with exactly that one member set to null. The
// error is the decoder's message.
[[nodiscard]] shell::Result<KnownPosition> known_position_from_json(const shell::Json& value);

// Where window_position puts a window, in logical pixels: the place within the monitor
// (clamped so that the right and bottom edges stay on it, then the left and top edges), plus
// the monitor's own position. Everything is divided by the window's scale factor.
shell::LogicalPosition known_position_place(KnownPosition position, const shell::Monitor& monitor,
                                            shell::PhysicalSize outer_size, double scale_factor);

// The address window_navigate loads: `current` with the path and query taken from `path`
// (split at its first "?"; without one the query is removed).
[[nodiscard]] shell::Result<std::string> navigation_address(std::string_view current,
                                                            std::string_view path);

// Starts the window commands as tasks; any other name is left to the shell.
bool windows_invoke_handler(shell::Invoke& invoke);
// The same commands as the front end's typed bindings describe them, in the handler's order.
std::vector<shell::TypedCommand> windows_command_descriptions();

// The plugin's description for the front end's typed bindings: its four events, its commands
// and the types they name.
shell::TypedRegistry windows_typed_registry();

[[nodiscard]] shell::Result<shell::Plugin> windows_plugin_init();

}  // namespace quarvel::windows
