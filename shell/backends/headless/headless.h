#pragma once

// The headless backend: windows, web views, monitors, the tray and menus kept in memory, and a
// driver with which tests act as the user and the front end would.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/backend.h"

namespace quarvel::shell::headless {

struct Options {
  std::vector<Monitor> monitors{Monitor{"headless-0", {0, 0}, {1920, 1080}, 1.0}};
  std::string app_origin = "http://quarvel.localhost";
};

std::unique_ptr<Backend> create(Options options = {});

struct WindowSnapshot {
  Backend::WindowState state;
  std::string url;
  std::vector<std::string> child_webviews;
  std::optional<Image> icon;  // as handed to the backend when the window was made
  std::optional<Menu> menu;   // its menu bar
  // Context menus shown in it, with the point asked for, in order.
  std::vector<std::pair<Menu, std::optional<PhysicalPosition>>> popups;
  std::optional<std::int64_t> badge_count;  // on the launcher icon
};

struct WebviewSnapshot {
  std::string window;
  std::string url;
  Bounds bounds;
  std::optional<std::string> user_agent;
  bool visible = true;
  bool devtools = false;  // its inspector is open
};

struct TraySnapshot {
  std::string id;
  std::optional<std::string> tooltip;
  std::optional<Menu> menu;
  bool has_icon = false;
  std::optional<Image> icon;
  std::optional<std::string> title;
  std::optional<std::string> temp_dir;
  bool visible = true;
  bool menu_on_left_click = true;
  int menu_opened = 0;  // how often a click opened the menu
};

// Drives an application built on the headless backend. Methods that act on the loop must be
// called on the thread that drives it (the one that built the App or calls pump()).
class Driver {
 public:
  explicit Driver(App& app);

  std::size_t pump();
  // Pumps until `done` holds or `timeout` passes; answers whether it held.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // As the page in `webview` would: the caller is that web view and its window.
  std::future<InvokeResult> invoke(const std::string& webview, std::string command,
                                   Payload payload = Json::object());
  // Invokes and pumps until the answer arrives; a missing answer is an error "no answer".
  [[nodiscard]] InvokeResult invoke_wait(
      const std::string& webview, std::string command, Payload payload = Json::object(),
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Events each page has received, in order.
  std::vector<Event> received(const std::string& webview) const;
  void clear_received(const std::string& webview);
  std::vector<std::string> evaluated(const std::string& webview) const;
  // What the clipboard offers, by target.
  void set_clipboard(std::map<std::string, std::string> contents);
  std::map<std::string, std::string> clipboard() const;
  // The dialogs shown, in order, and the answer to the oldest one still open: the index of the
  // button chosen (none: closed without one), or the paths chosen (none: cancelled). Answering
  // when none is open is an error.
  std::vector<MessageDialog> message_dialogs() const;
  std::vector<FileDialog> file_dialogs() const;
  [[nodiscard]] Result<void> answer_message_dialog(std::optional<std::size_t> button);
  [[nodiscard]] Result<void> answer_file_dialog(std::optional<std::vector<std::string>> paths);
  // The messages a page's channel has received, in the order its callback sees them.
  std::vector<Json> channel_messages(const std::string& webview, std::uint64_t channel) const;

  // The user's acts.
  void request_close(const std::string& window);  // the title-bar close button
  void user_resize(const std::string& window, PhysicalSize size);
  void user_move(const std::string& window, PhysicalPosition position);
  void user_focus(const std::string& window, bool focused);
  void change_scale(const std::string& window, double scale_factor);
  void change_theme(const std::string& window, Theme theme);
  void move_pointer(PhysicalPosition position);  // on the desktop
  void tray_event(TrayIconEvent event);
  void click_tray(const std::string& tray, MouseButton button);  // press and release
  // Presses a shortcut on the keyboard; false when no program here holds it.
  bool press_shortcut(const std::string& text);
  // Chooses a menu item of the tray's current menu; fails when the menu has no such item.
  [[nodiscard]] Result<void> click_tray_menu_item(const std::string& tray,
                                                  const std::string& item_id);
  void menu_event(const std::string& item_id);

  std::optional<WindowSnapshot> window(const std::string& label) const;
  std::optional<WebviewSnapshot> webview(const std::string& label) const;
  std::optional<TraySnapshot> tray(const std::string& id) const;
  std::vector<std::string> window_labels() const;  // in creation order

  // The requests each window received, in order, as texts: "create <url>", "show", "hide",
  // "focus", "minimize", "unminimize", "maximize", "unmaximize", "decorations on|off",
  // "shadow on|off", "resizable on|off", "always_on_top on|off", "skip_taskbar on|off",
  // "fullscreen on|off", "title <t>", "inner_size <w>x<h>", "min_inner_size <w>x<h>|none",
  // "outer_position <x>,<y>" (physical pixels), "start_dragging",
  // "badge_count <n>|none <desktop entry>" and "navigate <url>". The user's acts of this
  // driver are recorded too. A window made again starts a new list.
  std::vector<std::string> requests(const std::string& window) const;
  void clear_requests(const std::string& window);
  // Makes every request of one kind (the first word above; "state" for the window questions,
  // "grab_shortcut" for shortcut grabs) fail with `error` until called again without one.
  void fail_requests(const std::string& kind, std::optional<std::string> error);

 private:
  AppHandle app_;
  class HeadlessBackend* backend_;
};

}  // namespace quarvel::shell::headless
