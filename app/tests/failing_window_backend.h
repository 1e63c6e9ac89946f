/*
 * Stands in for a display that refuses new windows, so tests can follow the application's error
 * paths. Creating a window fails at once with a fixed text, while the loop, tray, clipboard and
 * remaining calls go to an inner backend, headless unless another is given. The application
 * therefore starts and runs as usual, only without windows.
 */
#pragma once

// A backend that cannot make windows: everything else goes to the headless backend.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.h"
#include "shell/backends/headless/headless.h"

namespace quarvel::app::testing {

class FailingWindowBackend final : public shell::Backend {
 public:
  // Public so that tests can compare the reported error with the exact text.
  static constexpr const char* kError = "the display refused the window";

  // Takes over the inner backend, which must not be null: the forwarding methods use it without a
  // check.
  explicit FailingWindowBackend(std::unique_ptr<shell::Backend> inner = shell::headless::create())
      : inner_(std::move(inner)) {}

  // Fails before the inner backend hears of the request, so no window comes into being there
  // either and later calls naming one find nothing.
  [[nodiscard]] shell::Result<void> create_window(const shell::WindowConfig&,
                                                  const std::string&) override {
    return std::unexpected(std::string(kError));
  }

  std::string name() const override { return "failing-window"; }
  // The inner backend gets the application's event receiver itself, so its events reach the
  // application directly and do not pass through this class.
  void attach(shell::BackendEvents* events) override { inner_->attach(events); }
  std::string app_origin() const override { return inner_->app_origin(); }
  void wake() override { inner_->wake(); }
  void run(std::function<void()> drain) override { inner_->run(std::move(drain)); }
  void stop() override { inner_->stop(); }

// Writes one forwarding override. `params` and `args` carry their own parentheses, which keep
// their commas inside one macro argument and then serve as the parameter list and the call. So (R,
// set_focus, (S w), (w)) becomes R set_focus(S w) override { return inner_->set_focus(w); }. The
// `return` also suits void methods, as C++ lets them return a void call.
#define QV_FORWARD(ret, method, params, args) \
  ret method params override {                \
    return inner_->method args;               \
  }
  using R = shell::Result<void>;
  using S = const std::string&;
  // Arguments taken by value that may own memory, such as callbacks, menus and images, are moved
  // on to the inner call. Because each line is an override, a changed signature in the base class
  // stops the build here instead of silently skipping the forward.
  QV_FORWARD(R, destroy_window, (S w), (w))
  QV_FORWARD(R, set_visible, (S w, bool v), (w, v))
  QV_FORWARD(R, set_focus, (S w), (w))
  QV_FORWARD(R, set_minimized, (S w, bool v), (w, v))
  QV_FORWARD(R, set_maximized, (S w, bool v), (w, v))
  QV_FORWARD(R, set_fullscreen, (S w, bool v), (w, v))
  QV_FORWARD(R, set_title, (S w, S t), (w, t))
  QV_FORWARD(R, set_decorations, (S w, bool v), (w, v))
  QV_FORWARD(R, set_shadow, (S w, bool v), (w, v))
  QV_FORWARD(R, set_resizable, (S w, bool v), (w, v))
  QV_FORWARD(R, set_always_on_top, (S w, bool v), (w, v))
  QV_FORWARD(R, set_skip_taskbar, (S w, bool v), (w, v))
  QV_FORWARD(R, set_inner_size, (S w, shell::PhysicalSize s), (w, s))
  QV_FORWARD(R, set_min_inner_size, (S w, std::optional<shell::PhysicalSize> s), (w, s))
  QV_FORWARD(R, set_outer_position, (S w, shell::PhysicalPosition p), (w, p))
  QV_FORWARD(shell::Result<WindowState>, window_state, (S w), (w))
  QV_FORWARD(std::vector<shell::Monitor>, monitors, (), ())
  QV_FORWARD(R, create_child_webview, (S w, const shell::WebviewConfig& c, S u), (w, c, u))
  QV_FORWARD(R, close_webview, (S w), (w))
  QV_FORWARD(shell::Result<std::string>, webview_url, (S w), (w))
  QV_FORWARD(R, navigate, (S w, S u), (w, u))
  QV_FORWARD(R, eval, (S w, S s), (w, s))
  QV_FORWARD(shell::Result<shell::Bounds>, webview_bounds, (S w), (w))
  QV_FORWARD(R, set_webview_bounds, (S w, shell::Bounds b), (w, b))
  QV_FORWARD(R, set_webview_visible, (S w, bool v), (w, v))
  QV_FORWARD(R, toggle_devtools, (S w), (w))
  QV_FORWARD(void, deliver_event, (S w, S n, const shell::Json& p), (w, n, p))
  QV_FORWARD(void, deliver_channel_message,
             (S w, std::uint64_t c, std::uint64_t i, const shell::Json& m), (w, c, i, m))
  QV_FORWARD(void, request_clipboard,
             (const std::vector<std::string>& t, std::function<void(std::optional<std::string>)> d),
             (t, std::move(d)))
  QV_FORWARD(R, write_clipboard_text, (S t), (t))
  QV_FORWARD(R, grab_shortcut, (const shell::Shortcut& s, std::function<void()> p),
             (s, std::move(p)))
  QV_FORWARD(void, release_shortcut, (const shell::Shortcut& s), (s))
  QV_FORWARD(R, create_tray, (const shell::TrayIconConfig& c), (c))
  QV_FORWARD(R, set_tray_menu, (S t, std::optional<shell::Menu> m), (t, std::move(m)))
  QV_FORWARD(R, set_tray_tooltip, (S t, std::optional<std::string> s), (t, std::move(s)))
  QV_FORWARD(R, set_tray_icon, (S t, std::optional<shell::Image> i), (t, std::move(i)))
  QV_FORWARD(R, remove_tray, (S t), (t))
#undef QV_FORWARD

 private:
  // Sole owner of the inner backend, which lives exactly as long as this wrapper.
  std::unique_ptr<shell::Backend> inner_;
};

}  // namespace quarvel::app::testing
