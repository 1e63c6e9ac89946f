#pragma once

// The windows plugin: the application's two windows ("main" and "indicator"), which window it
// last showed, and its reactions to their window events.

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace quarvel::windows {

inline constexpr const char* kPluginName = "windows";
inline constexpr const char* kEventsTarget = "windows::events";

enum class QuarvelWindow { Main, Indicator };

std::string_view window_label(QuarvelWindow window);
// "main" or "indicator", exactly; anything else fails with the text "VariantNotFound".
std::expected<QuarvelWindow, std::string> parse_window_label(std::string_view label);
// {"type": "main"} / {"type": "indicator"}
shell::Json to_json(QuarvelWindow window);

// The error of the plugin's operations.
struct WindowsPluginError {
  enum class Kind { monitor_not_found, shell };
  Kind kind = Kind::shell;
  std::string shell_error;  // the wrapped shell error's display text

  static WindowsPluginError monitor_not_found() { return {Kind::monitor_not_found, {}}; }
  static WindowsPluginError from_shell(std::string text) { return {Kind::shell, std::move(text)}; }
  std::string to_string() const;
};

// Which of the two windows the plugin knows and whether each was last shown or hidden.
class WindowsState {
 public:
  void record_visibility(QuarvelWindow window, bool visible);
  void forget(QuarvelWindow window);
  std::optional<bool> visible(QuarvelWindow window) const;

 private:
  mutable std::mutex mutex_;
  std::map<QuarvelWindow, bool> visible_;
};

// Records the main window as shown or hidden (a no-op without the plugin's state).
void record_main_window_visibility(const shell::AppHandle& app, bool visible);

// Creates the window when its label is missing (application page "/main" or "/indicator",
// with "?<query>" when a query is given); otherwise restores it from the minimised state,
// focuses and shows it. Either way the main window is then recorded as shown.
std::expected<shell::Window, WindowsPluginError> show_window(
    const shell::AppHandle& app, QuarvelWindow window,
    std::optional<std::string> query = std::nullopt);

void handle_window_event(const shell::Window& window, const shell::WindowEvent& event);

bool windows_invoke_handler(shell::Invoke& invoke);

shell::Result<shell::Plugin> windows_plugin_init();

}  // namespace quarvel::windows
