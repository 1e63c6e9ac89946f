#pragma once

// Windows and their web views. A Window or Webview is a handle by label; its operations may be
// called from any thread: away from the event loop they are queued to it and the caller waits
// for the result. An operation on a window that no longer exists fails with "window not found".

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/json.h"
#include "shell/types.h"

namespace quarvel::shell {

class AppHandle;
namespace detail {
struct AppCore;
}

// Where a web view's page comes from.
struct WebviewUrl {
  enum class Kind { app, external };
  Kind kind = Kind::app;
  std::string value;  // an application path ("/main?x=1") or a whole URL

  static WebviewUrl app(std::string path) { return {Kind::app, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::external, std::move(url)}; }
};

// A window with one web view of the same label.
struct WindowConfig {
  std::string label;
  WebviewUrl url = WebviewUrl::app("/");
  std::string title;
  std::optional<LogicalSize> inner_size;  // the shell's default is 800 x 600
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  std::optional<LogicalPosition> position;
  bool center = false;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
  std::optional<std::string> user_agent;
  // None: the context's default window icon.
  std::optional<Image> icon;
};

// A web view placed inside an existing window (the in-app browser's views).
struct WebviewConfig {
  std::string label;
  WebviewUrl url = WebviewUrl::external("about:blank");
  Bounds bounds;
  std::optional<std::string> user_agent;
  bool transparent = false;
};

class Webview;

class Window {
 public:
  Window(std::shared_ptr<detail::AppCore> core, std::string label);

  const std::string& label() const { return label_; }
  AppHandle app() const;

  [[nodiscard]] Result<void> show() const;
  [[nodiscard]] Result<void> hide() const;
  [[nodiscard]] Result<void> set_focus() const;
  [[nodiscard]] Result<void> minimize() const;
  [[nodiscard]] Result<void> unminimize() const;
  [[nodiscard]] Result<void> maximize() const;
  [[nodiscard]] Result<void> unmaximize() const;
  [[nodiscard]] Result<void> set_fullscreen(bool on) const;
  // A close as the user's: raises the close request, which a handler may prevent.
  [[nodiscard]] Result<void> close() const;
  // Immediate destruction: no close request; the destroyed event follows.
  [[nodiscard]] Result<void> destroy() const;

  [[nodiscard]] Result<bool> is_visible() const;
  [[nodiscard]] Result<bool> is_minimized() const;
  [[nodiscard]] Result<bool> is_maximized() const;
  [[nodiscard]] Result<bool> is_fullscreen() const;
  [[nodiscard]] Result<bool> is_focused() const;
  [[nodiscard]] Result<bool> is_decorated() const;
  [[nodiscard]] Result<bool> is_resizable() const;
  [[nodiscard]] Result<bool> is_always_on_top() const;
  [[nodiscard]] Result<bool> is_closable() const;
  [[nodiscard]] Result<bool> is_maximizable() const;
  [[nodiscard]] Result<bool> is_minimizable() const;
  [[nodiscard]] Result<bool> is_enabled() const;
  [[nodiscard]] Result<Theme> theme() const;
  [[nodiscard]] Result<std::string> title() const;

  [[nodiscard]] Result<void> set_title(std::string title) const;
  [[nodiscard]] Result<void> set_decorations(bool on) const;
  [[nodiscard]] Result<void> set_shadow(bool on) const;
  [[nodiscard]] Result<void> set_resizable(bool on) const;
  [[nodiscard]] Result<void> set_always_on_top(bool on) const;
  [[nodiscard]] Result<void> set_skip_taskbar(bool skip) const;

  [[nodiscard]] Result<double> scale_factor() const;
  [[nodiscard]] Result<PhysicalSize> inner_size() const;
  [[nodiscard]] Result<PhysicalSize> outer_size() const;
  [[nodiscard]] Result<PhysicalPosition> inner_position() const;
  [[nodiscard]] Result<PhysicalPosition> outer_position() const;
  [[nodiscard]] Result<void> set_size(LogicalSize size) const;  // inner size
  [[nodiscard]] Result<void> set_size(PhysicalSize size) const;
  [[nodiscard]] Result<void> set_min_size(std::optional<LogicalSize> size) const;
  [[nodiscard]] Result<void> set_position(LogicalPosition position) const;  // outer position
  [[nodiscard]] Result<void> set_position(PhysicalPosition position) const;
  [[nodiscard]] Result<void> center() const;
  // Moves the window with the pointer until its button is released (a custom title bar).
  [[nodiscard]] Result<void> start_dragging() const;
  // The count on the application's launcher icon; none removes it.
  [[nodiscard]] Result<void> set_badge_count(std::optional<std::int64_t> count) const;
  // Where the pointer is, on the desktop.
  [[nodiscard]] Result<PhysicalPosition> cursor_position() const;

  // The monitor holding the largest part of the window, else the nearest; none without monitors.
  [[nodiscard]] Result<std::optional<Monitor>> current_monitor() const;
  [[nodiscard]] Result<std::optional<Monitor>> primary_monitor() const;
  [[nodiscard]] Result<std::vector<Monitor>> available_monitors() const;

  // The window's own web view (same label).
  [[nodiscard]] Result<std::string> url() const;
  [[nodiscard]] Result<void> navigate(std::string url) const;
  [[nodiscard]] Result<void> eval(std::string script) const;

  // Child web views.
  [[nodiscard]] Result<Webview> add_child(WebviewConfig config) const;
  [[nodiscard]] Result<std::vector<Webview>> webviews() const;

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

class Webview {
 public:
  Webview(std::shared_ptr<detail::AppCore> core, std::string label);

  const std::string& label() const { return label_; }
  AppHandle app() const;
  [[nodiscard]] Result<Window> window() const;

  [[nodiscard]] Result<std::string> url() const;
  [[nodiscard]] Result<void> navigate(std::string url) const;
  [[nodiscard]] Result<void> eval(std::string script) const;
  [[nodiscard]] Result<std::optional<std::string>> user_agent() const;
  [[nodiscard]] Result<Bounds> bounds() const;
  [[nodiscard]] Result<void> set_bounds(Bounds bounds) const;
  [[nodiscard]] Result<void> show() const;
  [[nodiscard]] Result<void> hide() const;
  [[nodiscard]] Result<void> toggle_devtools() const;
  [[nodiscard]] Result<void> close() const;  // a child web view only

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

}  // namespace quarvel::shell
