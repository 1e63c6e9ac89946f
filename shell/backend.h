#pragma once

// The interface a toolkit backend implements (headless now, a desktop toolkit later). Nothing
// above the shell sees it. Every method except wake() is called on the event-loop thread; the
// backend reports what happens through BackendEvents, also on the event-loop thread.
// Windows and web views are named by their labels; a window's own web view has its label.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_protocol.h"
#include "shell/context.h"
#include "shell/dialog.h"
#include "shell/ipc.h"
#include "shell/menu.h"
#include "shell/prevent_default.h"
#include "shell/shortcut.h"
#include "shell/types.h"
#include "shell/window.h"

namespace quarvel::shell {

// Implemented by the shell; the backend calls it on the event-loop thread.
class BackendEvents {
 public:
  virtual ~BackendEvents() = default;
  // The user (or close()) asks to close a window. The shell asks its handlers and, unless one
  // prevents it, calls Backend::destroy_window.
  virtual void window_close_requested(const std::string& window) = 0;
  // Any other window event, destroyed included (after the backend has forgotten the window).
  virtual void window_event(const std::string& window, WindowEvent event) = 0;
  virtual void page_load(const std::string& webview, PageLoadEvent event) = 0;
  virtual void menu_event(const std::string& item_id) = 0;
  virtual void tray_event(TrayIconEvent event) = 0;
  // A page invokes a command; `answer` receives the result, possibly later and on any thread.
  virtual void invoke_from_page(const std::string& webview, std::string command, Payload payload,
                                std::function<void(InvokeResult)> answer) = 0;
  // The application's own pages, for the backend's asset protocol.
  virtual std::optional<Asset> app_asset(const std::string& path) = 0;
  // One request of the asset protocol. `caller_origin` is the origin of the requesting page as
  // the backend knows it natively; backends that cannot tell it pass an empty text, which is
  // refused.
  virtual AssetProtocolResponse asset_protocol_request(const std::string& url,
                                                       const std::string& caller_origin) {
    (void)url;
    (void)caller_origin;
    AssetProtocolResponse refused;
    refused.status = 403;
    refused.mime_type = "text/plain";
    return refused;
  }
  // Scripts every application page runs first (plugins' start-up scripts).
  virtual std::vector<std::string> init_scripts() = 0;
  // The web views' own behaviours to turn off natively, in every web view.
  virtual SuppressedDefaults suppressed_defaults() { return {}; }
  // Runs `task` on the event loop after the current work, as real toolkits deliver their
  // notifications (page loads, resizes) after the call that caused them.
  virtual void defer(std::move_only_function<void()> task) = 0;
};

// Tells the shell a window is gone, once the backend has forgotten it.
inline void report_window_destroyed(BackendEvents& events, const std::string& window) {
  WindowEvent e;
  e.kind = WindowEvent::Kind::destroyed;
  events.window_event(window, e);
}

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  virtual void attach(BackendEvents* events) = 0;

  // The origin of the application's own pages ("<scheme>://<host>"); a page is the
  // application's own exactly when its URL starts with this origin followed by "/".
  virtual std::string app_origin() const = 0;

  // The loop. wake() is thread-safe and asks the loop to call `drain` soon; run() blocks on the
  // calling thread until stop().
  virtual void wake() = 0;
  virtual void run(std::function<void()> drain) = 0;
  virtual void stop() = 0;

  // Windows. create_window makes the window and its web view (same label) with `url` resolved.
  [[nodiscard]] virtual Result<void> create_window(const WindowConfig& config,
                                                   const std::string& url) = 0;
  [[nodiscard]] virtual Result<void> destroy_window(const std::string& window) = 0;
  [[nodiscard]] virtual Result<void> set_visible(const std::string& window, bool visible) = 0;
  [[nodiscard]] virtual Result<void> set_focus(const std::string& window) = 0;
  [[nodiscard]] virtual Result<void> set_minimized(const std::string& window, bool minimized) = 0;
  [[nodiscard]] virtual Result<void> set_maximized(const std::string& window, bool maximized) = 0;
  [[nodiscard]] virtual Result<void> set_fullscreen(const std::string& window, bool on) = 0;
  [[nodiscard]] virtual Result<void> set_title(const std::string& window,
                                               const std::string& title) = 0;
  [[nodiscard]] virtual Result<void> set_decorations(const std::string& window, bool on) = 0;
  [[nodiscard]] virtual Result<void> set_shadow(const std::string& window, bool on) = 0;
  [[nodiscard]] virtual Result<void> set_resizable(const std::string& window, bool on) = 0;
  [[nodiscard]] virtual Result<void> set_always_on_top(const std::string& window, bool on) = 0;
  [[nodiscard]] virtual Result<void> set_skip_taskbar(const std::string& window, bool skip) = 0;
  [[nodiscard]] virtual Result<void> set_inner_size(const std::string& window,
                                                    PhysicalSize size) = 0;
  [[nodiscard]] virtual Result<void> set_min_inner_size(const std::string& window,
                                                        std::optional<PhysicalSize> size) = 0;
  [[nodiscard]] virtual Result<void> set_outer_position(const std::string& window,
                                                        PhysicalPosition pos) = 0;

  struct WindowState {
    std::string title;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool focused = false;
    bool decorations = true;
    bool shadow = true;
    bool resizable = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    // What the window's controls offer the user: its close button, maximizing, minimizing, and
    // taking input at all.
    bool closable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool enabled = true;
    Theme theme = Theme::light;
    double scale_factor = 1.0;
    PhysicalSize inner_size;
    PhysicalSize outer_size;
    PhysicalPosition inner_position;
    PhysicalPosition outer_position;
    std::optional<PhysicalSize> min_inner_size;
  };
  [[nodiscard]] virtual Result<WindowState> window_state(const std::string& window) = 0;
  virtual std::vector<Monitor> monitors() = 0;  // the primary first
  // Where the pointer is on the desktop.
  [[nodiscard]] virtual Result<PhysicalPosition> cursor_position() {
    return std::unexpected(unsupported("pointer positions").error());
  }
  // Lets the user move a window with the pointer, as if its title bar had been grabbed, until
  // the button is released.
  [[nodiscard]] virtual Result<void> start_dragging(const std::string& window) {
    return unsupported("window drags");
  }
  // The number the desktop shows on the application's launcher icon; none takes it away.
  // `desktop_entry` names the application's launcher file ("<identifier>.desktop").
  [[nodiscard]] virtual Result<void> set_badge_count(const std::string& window,
                                                     std::optional<std::int64_t> count,
                                                     const std::string& desktop_entry) {
    return unsupported("badge counts");
  }

  // Web views.
  [[nodiscard]] virtual Result<void> create_child_webview(const std::string& window,
                                                          const WebviewConfig& config,
                                                          const std::string& url) = 0;
  [[nodiscard]] virtual Result<void> close_webview(const std::string& webview) = 0;
  [[nodiscard]] virtual Result<std::string> webview_url(const std::string& webview) = 0;
  [[nodiscard]] virtual Result<void> navigate(const std::string& webview,
                                              const std::string& url) = 0;
  [[nodiscard]] virtual Result<void> eval(const std::string& webview,
                                          const std::string& script) = 0;
  [[nodiscard]] virtual Result<Bounds> webview_bounds(const std::string& webview) = 0;
  [[nodiscard]] virtual Result<void> set_webview_bounds(const std::string& webview,
                                                        Bounds bounds) = 0;
  [[nodiscard]] virtual Result<void> set_webview_visible(const std::string& webview,
                                                         bool visible) = 0;
  // Opens the page inspector of a web view, or closes it when it is open.
  [[nodiscard]] virtual Result<void> toggle_devtools(const std::string& webview) = 0;
  // Hands an event to a page's listeners (the page's bridge filters by name).
  virtual void deliver_event(const std::string& webview, const std::string& name,
                             const Json& payload) = 0;
  // Hands one message of a page's channel (shell/channel.h) to that page, which passes the
  // messages of a channel to its callback in index order.
  virtual void deliver_channel_message(const std::string& webview, std::uint64_t channel,
                                       std::uint64_t index, const Json& message) = 0;

  // The clipboard: `done` receives its contents in the first of `targets` it offers, or none;
  // it may be called later, from the loop.
  virtual void request_clipboard(const std::vector<std::string>& targets,
                                 std::function<void(std::optional<std::string>)> done) = 0;
  // Puts `text` on the clipboard; this program offers it until another takes the clipboard.
  [[nodiscard]] virtual Result<void> write_clipboard_text(const std::string& text) = 0;

  // System-wide shortcuts: while one is grabbed, `pressed` runs on the loop each time the user
  // presses it, whichever program has the focus. Grabbing fails when the system offers no such
  // grabs or another program holds the shortcut.
  [[nodiscard]] virtual Result<void> grab_shortcut(const Shortcut& shortcut,
                                                   std::function<void()> pressed) = 0;
  virtual void release_shortcut(const Shortcut& shortcut) = 0;

  // The desktop's dialogs (shell/dialog.h). `done` runs once, on the loop, when the user has
  // answered; the loop keeps running meanwhile.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overriding backends take ownership
  virtual void show_message_dialog(const MessageDialog& dialog, MessageAnswer done) {
    (void)dialog;
    done(std::unexpected(std::string("dialogs are not available on the ") + name() + " backend"));
  }
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overriding backends take ownership
  virtual void show_file_dialog(const FileDialog& dialog, FileAnswer done) {
    (void)dialog;
    done(std::unexpected(std::string("dialogs are not available on the ") + name() + " backend"));
  }

  // Tray.
  [[nodiscard]] virtual Result<void> create_tray(const TrayIconConfig& config) = 0;
  [[nodiscard]] virtual Result<void> set_tray_menu(const std::string& tray,
                                                   std::optional<Menu> menu) = 0;
  [[nodiscard]] virtual Result<void> set_tray_tooltip(const std::string& tray,
                                                      std::optional<std::string> tooltip) = 0;
  [[nodiscard]] virtual Result<void> set_tray_icon(const std::string& tray,
                                                   std::optional<Image> icon) = 0;
  [[nodiscard]] virtual Result<void> remove_tray(const std::string& tray) = 0;
  // A backend that has these takes its own copy of the value, so the interface passes it by
  // value; the defaults only refuse and leave it unread.
  // NOLINTBEGIN(performance-unnecessary-value-param)
  [[nodiscard]] virtual Result<void> set_tray_title(const std::string& tray,
                                                    std::optional<std::string> title) {
    return unsupported("tray titles");
  }
  [[nodiscard]] virtual Result<void> set_tray_visible(const std::string& tray, bool visible) {
    return unsupported("hiding tray icons");
  }
  [[nodiscard]] virtual Result<void> set_tray_temp_dir(const std::string& tray,
                                                       std::optional<std::string> dir) {
    return unsupported("tray icon folders");
  }
  [[nodiscard]] virtual Result<void> set_tray_menu_on_left_click(const std::string& tray, bool on) {
    return unsupported("tray menus on a left click");
  }

  // Menus beyond the tray: a window's menu bar (none removes it), and a context menu shown at
  // a point of a window's content (none: where the pointer is).
  [[nodiscard]] virtual Result<void> set_window_menu(const std::string& window,
                                                     std::optional<Menu> menu) {
    return unsupported("window menus");
  }
  [[nodiscard]] virtual Result<void> popup_menu(const std::string& window, Menu menu,
                                                std::optional<PhysicalPosition> at) {
    return unsupported("context menus");
  }
  // NOLINTEND(performance-unnecessary-value-param)

 protected:
  [[nodiscard]] Result<void> unsupported(std::string_view what) const {
    return std::unexpected(std::string(what) + " are not available on the " + name() + " backend");
  }
};

}  // namespace quarvel::shell
