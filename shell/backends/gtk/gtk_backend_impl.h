/*
 * Keeps one application's windows, web views, trays and global shortcuts in maps keyed by text,
 * and turns toolkit callbacks into calls on the backend. Handlers are static members with C
 * signatures that get their object back from an untyped pointer; a menu choice, for one, goes from
 * on_menu_item to `events_`, which attach must have set by then. Outside work enters through wake,
 * which queues a turn of the loop where on_wake calls the function given to run. Calls from pages
 * wait in `calls_` until they are answered. Teardown starts with `alive_`, then removes windows,
 * trays, shortcuts and waiting calls in that order.
 */
#pragma once

// The GTK backend's class, shared by the files that define its members: each file holds one
// concern (the loop, windows, window events, web views, the served schemes, page commands, menus,
// the tray, ...). Only this backend's own sources include it.

#include <gtk/gtk.h>
#include <keybinder.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/backends/gtk/gtk_backend.h"
#include "shell/backends/gtk/gtk_quirks.h"
#include "shell/backends/gtk/gtk_refs.h"

namespace quarvel::shell::gtk {

// Must stay equal to the part of kGtkAppOrigin before "://": the handler is registered under this
// name, while page addresses start with that origin.
inline constexpr const char* kScheme = "quarvel-app";
inline constexpr std::string_view kLogTarget = "quarvel_shell_gtk";

// Declared ahead because the records below point back to the backend that owns them.
class GtkBackend;

// The picture as the toolkit takes it; none when its bytes do not fill its size
// (gtk_windows.cpp).
GObjectRef<GdkPixbuf> pixbuf_of(const Image& image);

// What the backend knows about one web view, whether it is a window's own or a child placed in a
// window. The record lives in `webviews_`.
struct WebviewRec {
  GtkBackend* backend = nullptr;
  std::string label;
  std::string window;
  bool own = false;           // a window's own web view: the bridge and the asset protocol
  std::string bridge_secret;  // what the bridge's messages begin with; never logged
  // A plain pointer: the record holds no reference, so it must not be used once the widget is
  // gone.
  WebKitWebView* view = nullptr;
  std::string requested_url;
  std::string committed_url;
  bool provisional = false;
  Bounds bounds;
  bool devtools_open = false;
  bool inspector_watched = false;
};

// What the backend knows about one window. `window` holds a counted reference; the other widget
// pointers are borrowed from the window's widget tree and end with it.
struct WindowRec {
  GtkBackend* backend = nullptr;
  std::string label;
  WidgetRef<GtkWindow> window;
  // The window's content. It sits directly in the window until set_window_menu first adds a bar,
  // and inside `column` from then on. Context menus attach to it and are placed relative to it.
  GtkOverlay* overlay = nullptr;
  // Stays in place when the menu is taken away, so a later menu only needs a new bar and the
  // content moves once.
  GtkWidget* column = nullptr;  // the content below a menu bar, once the window has one
  // Null while there is no menu. set_window_menu destroys the old bar and clears this before it
  // does anything else with the window.
  GtkWidget* menu_bar = nullptr;
  std::vector<std::string> children;
  std::optional<LogicalSize> min_size;  // toolkit units
  std::optional<LogicalSize> max_size;
  bool always_on_top = false;
  bool shadow = true;
  // Bit flags, several of which can be set together; the enum has no name for none of them, hence
  // the cast.
  GdkWindowState state = static_cast<GdkWindowState>(0);
  bool focused = false;
  bool geometry_check_queued = false;
  // Empty is unequal to every real size, even 0 by 0, so a first comparison cannot mistake the
  // start value for a size.
  std::optional<PhysicalSize> reported_size;
  std::optional<PhysicalPosition> reported_position;
  int reported_scale = 1;
};

// One tray icon. AppIndicator takes its picture by file or theme name rather than as pixels, which
// is why the record carries a folder beside the image.
struct TrayRec {
  GtkBackend* backend = nullptr;
  std::string id;
  WidgetRef<> menu;  // declared first: released after the indicator that shows it
  // Members are released in reverse order, so moving this above `menu` would turn the release
  // order round.
  GObjectRef<AppIndicator> indicator;
  std::filesystem::path icon_dir;
  bool own_icon_dir = true;   // a private folder, removed with the icon
  std::optional<Image> icon;  // kept to write again when the folder changes
  int icon_serial = 0;
};

// Its address is handed to WebKit, GLib and GTK as callback data, so an object has to stay where
// it was made; the mutex and the atomics already rule out copying and moving.
class GtkBackend final : public Backend {
 public:
  // construction and the loop (gtk_backend.cpp)
  GtkBackend();
  ~GtkBackend() override;
  std::string name() const override;
  void attach(BackendEvents* events) override;
  std::string app_origin() const override;
  // Prepared for calls from other threads: an atomic flag merges repeated calls, a mutex covers
  // the change of source, and GLib lets any thread attach one.
  void wake() override;
  void on_wake();
  // Blocks until stop. A stop made earlier is used up here and makes this return at once, without
  // calling `drain`. The function is held only while this runs.
  void run(std::function<void()> drain) override;
  // Quits the loop when one is running; otherwise leaves a mark for the next run.
  void stop() override;

  // Sizes and positions are in physical pixels, while GTK counts in units of `scale` pixels: at
  // scale 2, 300 pixels are 150 units.
  struct Geometry {
    int scale = 1;
    PhysicalSize inner_size;
    PhysicalSize outer_size;
    PhysicalPosition inner_position;
    PhysicalPosition outer_position;
  };

  // windows (gtk_windows.cpp)
  int scale_of(GtkWidget* widget) const;
  // Gives null for an unknown label, which callers test for. The record is borrowed and must not
  // be kept past the window's removal.
  WindowRec* find_window(const std::string& label);
  [[nodiscard]] static Result<void> no_window();
  void apply_geometry_hints(WindowRec& w);
  static void apply_window_icon(GtkWindow* window, const std::optional<Image>& icon);
  [[nodiscard]] Result<void> create_window(const WindowConfig& c, const std::string& url) override;
  // The destructor calls this until `windows_` is empty, so it has to erase the entry or teardown
  // would not end.
  bool destroy_quietly(const std::string& label_ref);
  [[nodiscard]] Result<void> destroy_window(const std::string& label) override;
  template <class F>
  [[nodiscard]] Result<void> with_window(const std::string& label, F f);
  [[nodiscard]] Result<void> set_visible(const std::string& l, bool visible) override;
  [[nodiscard]] Result<void> set_focus(const std::string& l) override;
  [[nodiscard]] Result<void> set_minimized(const std::string& l, bool on) override;
  [[nodiscard]] Result<void> set_maximized(const std::string& l, bool on) override;
  [[nodiscard]] Result<void> set_fullscreen(const std::string& l, bool on) override;
  [[nodiscard]] Result<void> set_title(const std::string& l, const std::string& title) override;
  [[nodiscard]] Result<void> set_decorations(const std::string& l, bool on) override;
  [[nodiscard]] Result<void> set_shadow(const std::string& l, bool on) override;
  [[nodiscard]] Result<void> set_resizable(const std::string& l, bool on) override;
  [[nodiscard]] Result<void> set_always_on_top(const std::string& l, bool on) override;
  [[nodiscard]] Result<void> set_skip_taskbar(const std::string& l, bool skip) override;
  [[nodiscard]] Result<void> set_inner_size(const std::string& l, PhysicalSize size) override;
  [[nodiscard]] Result<void> set_min_inner_size(const std::string& l,
                                                std::optional<PhysicalSize> size) override;
  [[nodiscard]] Result<void> set_outer_position(const std::string& l, PhysicalPosition p) override;
  Geometry geometry_of(WindowRec& w);
  [[nodiscard]] Result<WindowState> window_state(const std::string& l) override;
  std::vector<Monitor> monitors() override;

  // the pointer, drags, the badge and the theme (gtk_window_controls.cpp)
  [[nodiscard]] Result<PhysicalPosition> cursor_position() override;
  [[nodiscard]] Result<void> start_dragging(const std::string& l) override;
  [[nodiscard]] Result<void> set_badge_count(const std::string& l,
                                             std::optional<std::int64_t> count,
                                             const std::string& desktop_entry) override;
  static Theme theme_now();

  // window events (gtk_window_events.cpp)
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  void queue_geometry_check(WindowRec& w);
  void check_geometry(const std::string& label);
  // The gboolean of an event handler tells GTK whether to stop passing the event on; signals such
  // as size-allocate and notify take no answer, hence the void ones.
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data);
  static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer data);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
  void report_focus(WindowRec& w, bool focused);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data);

  // web views (gtk_webviews.cpp)
  WebviewRec* find_webview(const std::string& label);
  // For callbacks that are handed the view but not its label, as on_load_changed is.
  WebviewRec* find_webview(WebKitWebView* view);
  [[nodiscard]] static Result<void> no_webview();
  // Makes `rec.view`; a view of our own gets the bridge, with a secret of its own.
  void make_webview(WebviewRec& rec, const std::optional<std::string>& user_agent,
                    bool transparent);
  void forget_webview(const std::string& label);
  // Fits GtkOverlay's get-child-position signal, where TRUE means `allocation` has been filled in
  // and FALSE leaves the placing to the overlay.
  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation,
                                    gpointer self);
  [[nodiscard]] Result<void> create_child_webview(const std::string& window, const WebviewConfig& c,
                                                  const std::string& url) override;
  [[nodiscard]] Result<void> close_webview(const std::string& label) override;
  [[nodiscard]] Result<std::string> webview_url(const std::string& label) override;
  [[nodiscard]] Result<void> navigate(const std::string& label, const std::string& url) override;
  [[nodiscard]] Result<void> eval(const std::string& label, const std::string& script) override;
  [[nodiscard]] Result<Bounds> webview_bounds(const std::string& label) override;
  [[nodiscard]] Result<void> set_webview_bounds(const std::string& label, Bounds bounds) override;
  [[nodiscard]] Result<void> set_webview_visible(const std::string& label, bool visible) override;
  [[nodiscard]] Result<void> toggle_devtools(const std::string& label) override;
  static void on_inspector_closed(WebKitWebInspector* inspector, gpointer self);
  void deliver_event(const std::string& label, const std::string& name,
                     const Json& payload) override;
  void deliver_channel_message(const std::string& label, std::uint64_t channel, std::uint64_t index,
                               const Json& message) override;
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer self);

  // the application's scheme and the asset protocol (gtk_schemes.cpp)
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  void serve(WebKitURISchemeRequest* request);
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
  void serve_asset(WebKitURISchemeRequest* request);

  // the clipboard (gtk_clipboard.cpp)
  void request_clipboard(const std::vector<std::string>& targets,
                         std::function<void(std::optional<std::string>)> done) override;
  // GTK copies the text, so the caller's string may go away after the call. Fails when the display
  // has no clipboard.
  [[nodiscard]] Result<void> write_clipboard_text(const std::string& text) override;

  // global shortcuts (gtk_shortcuts.cpp)
  [[nodiscard]] Result<void> grab_shortcut(const Shortcut& shortcut,
                                           std::function<void()> pressed) override;
  void release_shortcut(const Shortcut& shortcut) override;
  // The destructor unbinds with this same function, and keybinder matches a binding by both key
  // text and handler, so grabs have to be bound with it.
  static void on_shortcut(const char* accelerator, void* self);

  // page commands (gtk_page_ipc.cpp)
  static gboolean on_script_message(WebKitUserContentManager* content, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);
  void handle_message(WebviewRec& rec, std::string_view text, WebKitScriptMessageReply* reply,
                      JSCContext* context);
  void answer(std::uint64_t call, const InvokeResult& result);

  // dialogs (gtk_dialogs.cpp)
  void show_message_dialog(const MessageDialog& dialog, MessageAnswer done) override;
  // `done` gets the chosen paths, or none when the dialog is cancelled, closed or destroyed. An
  // unknown parent label gives a dialog with no parent that is not modal.
  void show_file_dialog(const FileDialog& dialog, FileAnswer done) override;

  // menus (gtk_menus.cpp)
  void append_menu_entries(GtkMenuShell* shell, const Menu& menu);
  // Gives a menu widget even for no menu, just without entries. The result owns its reference, as
  // the floating one has been sunk.
  WidgetRef<> build_menu(const std::optional<Menu>& menu);
  // Reads the item's id from the data hung on the widget. Items that open a submenu have neither
  // an id nor this handler, so they report nothing.
  static void on_menu_item(GtkMenuItem* item, gpointer self);
  // No menu removes the bar. An unknown window is an error and changes nothing.
  [[nodiscard]] Result<void> set_window_menu(const std::string& window,
                                             std::optional<Menu> menu) override;
  // `at` is in physical pixels from the content's corner: (301, 200) at scale 2 opens at (150,
  // 100) in toolkit units. Without it, or before the content has a GdkWindow, the menu opens at
  // the pointer.
  [[nodiscard]] Result<void> popup_menu(const std::string& window, Menu menu,
                                        std::optional<PhysicalPosition> at) override;

  // the tray (gtk_tray.cpp)
  TrayRec* find_tray(const std::string& id);
  [[nodiscard]] static Result<void> no_tray(const std::string& id);
  [[nodiscard]] Result<void> apply_icon(TrayRec& t, const std::optional<Image>& icon,
                                        const std::string& title);
  [[nodiscard]] Result<void> use_icon_dir(TrayRec& t, const std::string& folder);
  void forget_icon_dir(TrayRec& t);
  [[nodiscard]] Result<void> create_tray(const TrayIconConfig& c) override;
  [[nodiscard]] Result<void> set_tray_menu(const std::string& id,
                                           std::optional<Menu> menu) override;
  [[nodiscard]] Result<void> set_tray_tooltip(const std::string& id,
                                              std::optional<std::string> tooltip) override;
  [[nodiscard]] Result<void> set_tray_icon(const std::string& id,
                                           std::optional<Image> icon) override;
  // Has to erase the entry on success, because the destructor repeats it until `trays_` is empty
  // and ignores the result.
  [[nodiscard]] Result<void> remove_tray(const std::string& id) override;
  [[nodiscard]] Result<void> set_tray_title(const std::string& id,
                                            std::optional<std::string> title) override;
  [[nodiscard]] Result<void> set_tray_visible(const std::string& id, bool visible) override;
  [[nodiscard]] Result<void> set_tray_temp_dir(const std::string& id,
                                               std::optional<std::string> dir) override;
  [[nodiscard]] Result<void> set_tray_menu_on_left_click(const std::string& id, bool on) override;

 private:
  // Borrowed, and null until attach.
  BackendEvents* events_ = nullptr;
  GObjectRef<WebKitWebContext> context_;
  // Callbacks that may outlive the backend hold this weakly; it is reset first on destruction.
  std::shared_ptr<GtkBackend*> alive_;

  // Empty outside run, so a queued turn that fires at another time does nothing.
  std::function<void()> drain_;
  // Made by the first run and used again by later ones; stop checks for null because it may come
  // before that.
  GMainLoopRef loop_;
  std::atomic<bool> stop_requested_{false};
  // True from a wake until its turn of the loop begins.
  std::atomic<bool> wake_pending_{false};
  std::mutex wake_mutex_;
  GSourceRef wake_source_;

  // A record's address stays the same until its entry is erased, whatever else is added or
  // removed, in this and the next two maps.
  std::map<std::string, std::unique_ptr<WindowRec>> windows_;
  std::map<std::string, std::unique_ptr<WebviewRec>> webviews_;
  std::map<std::string, std::unique_ptr<TrayRec>> trays_;
  std::map<std::string, std::function<void()>> shortcuts_;  // by toolkit accelerator

  // Calls from pages waiting for their answer, by a number of the backend's own.
  struct PendingCall {
    ScriptReplyRef reply;
    // The reference keeps the context alive while the call waits.
    GObjectRef<JSCContext> context;  // the message's, in which the answer is made
  };
  // Not keyed by PageMessage::id: two pages may both send id 1, and their answers must not be
  // mixed up.
  std::unordered_map<std::uint64_t, PendingCall> calls_;
  std::uint64_t next_call_ = 0;
};

}  // namespace quarvel::shell::gtk
