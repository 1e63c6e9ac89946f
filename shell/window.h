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

  Result<void> show() const;
  Result<void> hide() const;
  Result<void> set_focus() const;
  Result<void> minimize() const;
  Result<void> unminimize() const;
  Result<void> maximize() const;
  Result<void> unmaximize() const;
  Result<void> set_fullscreen(bool on) const;
  // A close as the user's: raises the close request, which a handler may prevent.
  Result<void> close() const;
  // Immediate destruction: no close request; the destroyed event follows.
  Result<void> destroy() const;

  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<bool> is_maximized() const;
  Result<bool> is_fullscreen() const;
  Result<bool> is_focused() const;
  Result<bool> is_decorated() const;
  Result<bool> is_resizable() const;
  Result<bool> is_always_on_top() const;
  Result<bool> is_closable() const;
  Result<bool> is_maximizable() const;
  Result<bool> is_minimizable() const;
  Result<bool> is_enabled() const;
  Result<Theme> theme() const;
  Result<std::string> title() const;

  Result<void> set_title(std::string title) const;
  Result<void> set_decorations(bool on) const;
  Result<void> set_shadow(bool on) const;
  Result<void> set_resizable(bool on) const;
  Result<void> set_always_on_top(bool on) const;
  Result<void> set_skip_taskbar(bool skip) const;

  Result<double> scale_factor() const;
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalPosition> inner_position() const;
  Result<PhysicalPosition> outer_position() const;
  Result<void> set_size(LogicalSize size) const;  // inner size
  Result<void> set_size(PhysicalSize size) const;
  Result<void> set_min_size(std::optional<LogicalSize> size) const;
  Result<void> set_position(LogicalPosition position) const;  // outer position
  Result<void> set_position(PhysicalPosition position) const;
  Result<void> center() const;
  // Moves the window with the pointer until its button is released (a custom title bar).
  Result<void> start_dragging() const;
  // The count on the application's launcher icon; none removes it.
  Result<void> set_badge_count(std::optional<std::int64_t> count) const;
  // Where the pointer is, on the desktop.
  Result<PhysicalPosition> cursor_position() const;

  // The monitor holding the largest part of the window, else the nearest; none without monitors.
  Result<std::optional<Monitor>> current_monitor() const;
  Result<std::optional<Monitor>> primary_monitor() const;
  Result<std::vector<Monitor>> available_monitors() const;

  // The window's own web view (same label).
  Result<std::string> url() const;
  Result<void> navigate(std::string url) const;
  Result<void> eval(std::string script) const;

  // Child web views.
  Result<Webview> add_child(WebviewConfig config) const;
  Result<std::vector<Webview>> webviews() const;

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

class Webview {
 public:
  Webview(std::shared_ptr<detail::AppCore> core, std::string label);

  const std::string& label() const { return label_; }
  AppHandle app() const;
  Result<Window> window() const;

  Result<std::string> url() const;
  Result<void> navigate(std::string url) const;
  Result<void> eval(std::string script) const;
  Result<std::optional<std::string>> user_agent() const;
  Result<Bounds> bounds() const;
  Result<void> set_bounds(Bounds bounds) const;
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> toggle_devtools() const;
  Result<void> close() const;  // a child web view only

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

}  // namespace quarvel::shell
