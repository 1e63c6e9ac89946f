/*
 * Plays the part of a window system by keeping windows, web views, trays, dialogs and the
 * clipboard in maps. Calls from the application change these maps at once, and most window
 * requests are also logged or made to fail on demand. Events that follow from a change are handed
 * to the attached BackendEvents to run later, so attach must come before calls that cause them.
 * The driver works on the same maps under the same mutex. A separate mutex and two flags serve the
 * event loop alone.
 */
#pragma once

// The headless backend's state and requests, kept in memory. Private to the backend: the
// driver (driver.cpp) reads and changes this state directly to act as the user would.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "shell/backends/headless/headless.h"

namespace quarvel::shell::headless {

// The members are public because the driver uses them directly. Functions passed to with_window,
// request, with_webview and with_tray run while mutex_ is held; it is not recursive, so they must
// not call a method that locks it again.
class HeadlessBackend : public Backend {
 public:
  explicit HeadlessBackend(Options options) : options_(std::move(options)) {}

  // Serves both a window's own web view, stored under the window's label, and the child web views,
  // stored under labels of their own.
  struct HWebview {
    std::string window;
    std::string url;
    // Set for child web views. A window's own web view keeps the default until set_webview_bounds
    // is called.
    Bounds bounds;
    std::optional<std::string> user_agent;
    bool visible = true;
    bool devtools = false;
    std::vector<Event> received;
    std::vector<std::string> evaluated;
    // Channel messages by channel id, then index.
    std::map<std::uint64_t, std::map<std::uint64_t, Json>> channels;
  };
  struct HWindow {
    WindowState state;
    // Labels of the child web views. The window's own web view is not among them.
    std::vector<std::string> children;
    // Where unmaximizing returns to. Refreshed when the window goes from normal to maximized.
    PhysicalSize restore_size;
    PhysicalPosition restore_position;
    std::optional<Image> icon;
    std::optional<Menu> menu;
    std::vector<std::pair<Menu, std::optional<PhysicalPosition>>> popups;
    std::optional<std::int64_t> badge_count;
  };
  struct HTray {
    TraySnapshot snap;
  };

  std::string name() const override { return "headless"; }
  // The pointer is not owned, so the receiver must outlive the backend's use of it.
  void attach(BackendEvents* events) override { events_ = events; }
  std::string app_origin() const override { return options_.app_origin; }

  // The flag remembers a wake that comes while the loop is draining, when nobody is waiting on the
  // condition variable. Several wakes before the next wait merge into one drain.
  void wake() override {
    std::lock_guard lock(loop_mutex_);
    woken_ = true;
    loop_cv_.notify_all();
  }
  void run(std::function<void()> drain) override {
    {
      std::lock_guard lock(loop_mutex_);
      // Lets the loop run again after an earlier stop(). A stop() made before this point is
      // forgotten.
      stopping_ = false;
    }
    for (;;) {
      // Drains before the first wait, so work queued before run() isn't left lying. The lock is
      // not held, because the work may itself call wake() or stop().
      drain();
      std::unique_lock lock(loop_mutex_);
      // The condition covers both spurious wakeups and a wake or stop that came during the drain.
      loop_cv_.wait(lock, [&] { return woken_ || stopping_; });
      // Stopping wins over a pending wake: work queued by then is not drained here.
      if (stopping_) break;
      // Cleared before the next drain, so a wake during that drain brings one more round.
      woken_ = false;
    }
  }
  void stop() override {
    std::lock_guard lock(loop_mutex_);
    stopping_ = true;
    loop_cv_.notify_all();
  }

  // The first monitor counts as the primary one. Without monitors the scale is 1, since front() on
  // an empty vector is undefined.
  double primary_scale() const {
    return options_.monitors.empty() ? 1.0 : options_.monitors.front().scale_factor;
  }

  // Makes the window and its own web view under one label, then queues the page load. Sizes and
  // positions in the config are logical and are stored as physical pixels of the primary monitor.
  [[nodiscard]] Result<void> create_window(const WindowConfig& c, const std::string& url) override {
    std::lock_guard lock(mutex_);
    // Checked before anything changes, so a failed creation leaves no window and no entry in the
    // log.
    if (auto failing = failures_.find("create"); failing != failures_.end())
      return std::unexpected(failing->second);
    // Assigned rather than appended, so a label used again starts a new log.
    requests_[c.label] = {"create " + url};
    HWindow w;
    auto& s = w.state;
    s.title = c.title;
    s.scale_factor = primary_scale();
    // Without a size the window is 800x600 logical, which is 1200x900 physical at a scale of 1.5.
    s.inner_size = to_physical(c.inner_size.value_or(LogicalSize{800, 600}), s.scale_factor);
    // Windows here have no frame, so the outer and inner size and position are kept equal
    // throughout.
    s.outer_size = s.inner_size;
    if (c.min_inner_size) s.min_inner_size = to_physical(*c.min_inner_size, s.scale_factor);
    if (c.position) s.outer_position = to_physical(*c.position, s.scale_factor);
    // Centring overrides a given position. An 800x600 window on a 1920x1080 monitor at the origin
    // lands at 560,240. The casts keep the subtraction signed, so a window wider than the monitor
    // gets a negative offset: 2000 pixels on 1920 gives -40.
    if (c.center && !options_.monitors.empty()) {
      const auto& m = options_.monitors.front();
      s.outer_position = {
          m.position.x +
              (static_cast<int>(m.size.width) - static_cast<int>(s.outer_size.width)) / 2,
          m.position.y +
              (static_cast<int>(m.size.height) - static_cast<int>(s.outer_size.height)) / 2};
    }
    s.inner_position = s.outer_position;
    s.visible = c.visible;
    // A window made hidden can't have the focus, whatever the config asks.
    s.focused = c.visible && c.focused;
    s.decorations = c.decorations;
    s.shadow = c.shadow;
    s.resizable = c.resizable;
    s.always_on_top = c.always_on_top;
    s.skip_taskbar = c.skip_taskbar;
    s.fullscreen = c.fullscreen;
    w.restore_size = s.inner_size;
    w.restore_position = s.outer_position;
    w.icon = c.icon;
    // Done on the local window while the lock is held, so no request is logged and no resized
    // event is queued. The size and position from before are kept for unmaximizing.
    if (c.maximized) maximize_locked(w, true);
    windows_[c.label] = std::move(w);
    order_.push_back(c.label);
    HWebview v;
    v.window = c.label;
    v.url = url;
    v.user_agent = c.user_agent;
    webviews_[c.label] = std::move(v);
    // mutex_ is still held here, so this relies on defer() putting the report off instead of
    // running it at once.
    report_load(c.label, url);
    return {};
  }

  // Removes the window with its web views. Its request log stays, so a test can still read what
  // the window was asked before it went.
  [[nodiscard]] Result<void> destroy_window(const std::string& label) override {
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return std::unexpected(std::string("window not found"));
      // Children go first, while the iterator to the window that lists them is still valid.
      for (const auto& child : it->second.children) webviews_.erase(child);
      webviews_.erase(label);
      windows_.erase(it);
      std::erase(order_, label);
    }
    // Called after the lock is released, so a listener may call back into the backend.
    report_window_destroyed(*events_, label);
    return {};
  }

  // Runs f on the window under the lock, without logging and without regard to requested failures.
  // It suits changes that aren't requests to the toolkit, such as those the driver makes for the
  // user.
  template <class F>
  [[nodiscard]] Result<void> with_window(const std::string& label, F f) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    f(it->second);
    return {};
  }

  // A request on a window, as the toolkit would receive it: recorded in order, refused when a
  // test asked for that request to fail, else applied.
  template <class F>
  [[nodiscard]] Result<void> request(const std::string& label, std::string what, F f) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    // The kind is the first word: "title My app" gives "title". "show" has no space, so find
    // returns npos and substr takes the whole text. It is a copy, so it doesn't depend on what,
    // which is moved into the log below.
    const std::string kind = what.substr(0, what.find(' '));
    // A refused request is neither logged nor applied. An unknown window is reported before a
    // requested failure.
    if (auto failing = failures_.find(kind); failing != failures_.end())
      return std::unexpected(failing->second);
    requests_[label].push_back(std::move(what));
    f(it->second);
    return {};
  }

  static std::string on_off(bool on) { return on ? "on" : "off"; }
  static std::string size_text(PhysicalSize s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
  }

  // Queues a window event. The closure holds its own copies of the label and the event, because
  // the caller's arguments are gone when it runs.
  void later(std::string label, const WindowEvent& e) {
    events_->defer([events = events_, label = std::move(label), e]() mutable {
      events->window_event(label, e);
    });
  }

  void resized(const std::string& label, PhysicalSize size) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::resized;
    e.size = size;
    later(label, e);
  }

  // The caller must hold mutex_. Changes the state only; set_maximized sends the event.
  void maximize_locked(HWindow& w, bool on) {
    auto& s = w.state;
    // A second maximize must stop here. Otherwise an 800x600 window already filling a 1920x1080
    // monitor would record 1920x1080 as the size to restore.
    if (on == s.maximized) return;
    if (on) {
      w.restore_size = s.inner_size;
      w.restore_position = s.outer_position;
      // With no monitors the window is marked maximized but keeps its size and place.
      if (!options_.monitors.empty()) {
        s.inner_size = s.outer_size = options_.monitors.front().size;
        s.outer_position = s.inner_position = options_.monitors.front().position;
      }
    } else {
      s.inner_size = s.outer_size = w.restore_size;
      s.outer_position = s.inner_position = w.restore_position;
    }
    s.maximized = on;
  }

  // Hiding takes the focus away and showing does not give it back. Neither queues an event.
  [[nodiscard]] Result<void> set_visible(const std::string& l, bool v) override {
    return request(l, v ? "show" : "hide", [&](HWindow& w) {
      w.state.visible = v;
      if (!v) w.state.focused = false;
    });
  }
  // The request is logged even when the window already has the focus, but the event is queued only
  // on a change. Other windows lose their focus in the state without an event of their own.
  [[nodiscard]] Result<void> set_focus(const std::string& l) override {
    bool changed = false;
    auto r = request(l, "focus", [&](HWindow& w) {
      changed = !w.state.focused;
      w.state.focused = true;
      // Walking windows_ is allowed here because request() holds mutex_ while this runs.
      for (auto& [other, ow] : windows_)
        if (other != l) ow.state.focused = false;
    });
    if (r && changed) {
      WindowEvent e;
      e.kind = WindowEvent::Kind::focused;
      e.focused = true;
      later(l, e);
    }
    return r;
  }
  [[nodiscard]] Result<void> set_minimized(const std::string& l, bool m) override {
    return request(l, m ? "minimize" : "unminimize", [&](HWindow& w) { w.state.minimized = m; });
  }
  [[nodiscard]] Result<void> set_maximized(const std::string& l, bool m) override {
    PhysicalSize size;
    bool changed = false;
    auto r = request(l, m ? "maximize" : "unmaximize", [&](HWindow& w) {
      // Must be read before maximize_locked sets the flag.
      changed = w.state.maximized != m;
      maximize_locked(w, m);
      size = w.state.inner_size;
    });
    // A repeated request is logged but brings no resized event. Without monitors a first one does,
    // with the size unchanged.
    if (r && changed) resized(l, size);
    return r;
  }
  // Sets the flag only: the size stays and no event is queued.
  [[nodiscard]] Result<void> set_fullscreen(const std::string& l, bool on) override {
    return request(l, "fullscreen " + on_off(on), [&](HWindow& w) { w.state.fullscreen = on; });
  }
  [[nodiscard]] Result<void> set_title(const std::string& l, const std::string& t) override {
    return request(l, "title " + t, [&](HWindow& w) { w.state.title = t; });
  }
  [[nodiscard]] Result<void> set_decorations(const std::string& l, bool on) override {
    return request(l, "decorations " + on_off(on), [&](HWindow& w) { w.state.decorations = on; });
  }
  [[nodiscard]] Result<void> set_shadow(const std::string& l, bool on) override {
    return request(l, "shadow " + on_off(on), [&](HWindow& w) { w.state.shadow = on; });
  }
  [[nodiscard]] Result<void> set_resizable(const std::string& l, bool on) override {
    return request(l, "resizable " + on_off(on), [&](HWindow& w) { w.state.resizable = on; });
  }
  [[nodiscard]] Result<void> set_always_on_top(const std::string& l, bool on) override {
    return request(l, "always_on_top " + on_off(on),
                   [&](HWindow& w) { w.state.always_on_top = on; });
  }
  [[nodiscard]] Result<void> set_skip_taskbar(const std::string& l, bool skip) override {
    return request(l, "skip_taskbar " + on_off(skip),
                   [&](HWindow& w) { w.state.skip_taskbar = skip; });
  }
  // Takes the size as given, without applying min_inner_size. A resized event is queued even when
  // the size is the same as before.
  [[nodiscard]] Result<void> set_inner_size(const std::string& l, PhysicalSize size) override {
    auto r = request(l, "inner_size " + size_text(size),
                     [&](HWindow& w) { w.state.inner_size = w.state.outer_size = size; });
    if (r) resized(l, size);
    return r;
  }
  // No size removes the minimum and is logged as "min_inner_size none".
  [[nodiscard]] Result<void> set_min_inner_size(const std::string& l,
                                                std::optional<PhysicalSize> size) override {
    return request(l, "min_inner_size " + (size ? size_text(*size) : std::string("none")),
                   [&](HWindow& w) { w.state.min_inner_size = size; });
  }
  // Like a resize, a move to the same place still queues its event.
  [[nodiscard]] Result<void> set_outer_position(const std::string& l, PhysicalPosition p) override {
    auto r = request(l, "outer_position " + std::to_string(p.x) + "," + std::to_string(p.y),
                     [&](HWindow& w) { w.state.outer_position = w.state.inner_position = p; });
    if (r) {
      WindowEvent e;
      e.kind = WindowEvent::Kind::moved;
      e.position = p;
      later(l, e);
    }
    return r;
  }
  // Answers with a copy of the state. It can be made to fail under the kind "state", but as a
  // question it is not logged.
  [[nodiscard]] Result<WindowState> window_state(const std::string& l) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(l);
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    if (auto failing = failures_.find("state"); failing != failures_.end())
      return std::unexpected(failing->second);
    return it->second.state;
  }
  std::vector<Monitor> monitors() override { return options_.monitors; }
  [[nodiscard]] Result<PhysicalPosition> cursor_position() override {
    std::lock_guard lock(mutex_);
    return pointer_;
  }
  // There is no pointer to follow, so the log entry is the whole effect.
  [[nodiscard]] Result<void> start_dragging(const std::string& l) override {
    return request(l, "start_dragging", [](HWindow&) {});
  }
  // The desktop entry is kept in the log text alone. A count of 3 for app.desktop is logged as
  // "badge_count 3 app.desktop", and no count as "badge_count none app.desktop".
  [[nodiscard]] Result<void> set_badge_count(const std::string& l,
                                             std::optional<std::int64_t> count,
                                             const std::string& desktop_entry) override {
    return request(l,
                   "badge_count " + (count ? std::to_string(*count) : std::string("none")) + " " +
                       desktop_entry,
                   [&](HWindow& w) { w.badge_count = count; });
  }

  [[nodiscard]] Result<void> create_child_webview(const std::string& window, const WebviewConfig& c,
                                                  const std::string& url) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    // destroy_window finds the web views to remove through this list, so it has to stay in step
    // with webviews_.
    it->second.children.push_back(c.label);
    HWebview v;
    v.window = window;
    v.url = url;
    v.bounds = c.bounds;
    v.user_agent = c.user_agent;
    webviews_[c.label] = std::move(v);
    report_load(c.label, url);
    return {};
  }
  // Closing a window's own web view leaves the window in place. That label isn't in the list of
  // children, so the erase below then removes nothing.
  [[nodiscard]] Result<void> close_webview(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return std::unexpected(std::string("webview not found"));
    if (auto w = windows_.find(it->second.window); w != windows_.end())
      std::erase(w->second.children, label);
    webviews_.erase(it);
    return {};
  }
  // T is named by the caller because f may return either a plain value or a Result, and both
  // convert to Result<T>.
  template <class T, class F>
  [[nodiscard]] Result<T> with_webview(const std::string& label, F f) {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return std::unexpected(std::string("webview not found"));
    return f(it->second);
  }
  [[nodiscard]] Result<std::string> webview_url(const std::string& l) override {
    return with_webview<std::string>(l, [](HWebview& v) { return v.url; });
  }
  // The log entry goes under the web view's label, so a child's navigations are listed under the
  // child and not under its window. A requested failure leaves the url as it was and reports no
  // load.
  [[nodiscard]] Result<void> navigate(const std::string& l, const std::string& url) override {
    auto r = with_webview<void>(l, [&](HWebview& v) -> Result<void> {
      if (auto failing = failures_.find("navigate"); failing != failures_.end())
        return std::unexpected(failing->second);
      requests_[l].push_back("navigate " + url);
      v.url = url;
      return {};
    });
    // Reached with the lock already released by with_webview.
    if (r) report_load(l, url);
    return r;
  }
  // Scripts are stored for the test to read and are not run.
  [[nodiscard]] Result<void> eval(const std::string& l, const std::string& script) override {
    return with_webview<void>(l, [&](HWebview& v) -> Result<void> {
      v.evaluated.push_back(script);
      return {};
    });
  }
  [[nodiscard]] Result<Bounds> webview_bounds(const std::string& l) override {
    return with_webview<Bounds>(l, [](HWebview& v) { return v.bounds; });
  }
  [[nodiscard]] Result<void> set_webview_bounds(const std::string& l, Bounds b) override {
    return with_webview<void>(l, [&](HWebview& v) -> Result<void> {
      v.bounds = b;
      return {};
    });
  }
  [[nodiscard]] Result<void> set_webview_visible(const std::string& l, bool visible) override {
    return with_webview<void>(l, [&](HWebview& v) -> Result<void> {
      v.visible = visible;
      return {};
    });
  }
  [[nodiscard]] Result<void> toggle_devtools(const std::string& l) override {
    return with_webview<void>(l, [&](HWebview& v) -> Result<void> {
      v.devtools = !v.devtools;
      return {};
    });
  }
  // An event for a web view that has gone is dropped without an error.
  void deliver_event(const std::string& l, const std::string& name, const Json& payload) override {
    std::lock_guard lock(mutex_);
    if (auto it = webviews_.find(l); it != webviews_.end())
      it->second.received.push_back({name, payload});
  }
  // The clipboard holds what the test put there with Driver::set_clipboard.
  void request_clipboard(const std::vector<std::string>& targets,
                         std::function<void(std::optional<std::string>)> done) override {
    std::optional<std::string> found;
    {
      std::lock_guard lock(mutex_);
      // The caller lists targets in order of preference and the first one held wins. Asking for
      // "text/html" then "text/plain" gives the plain text when that is all there is.
      for (const auto& t : targets)
        if (auto it = clipboard_.find(t); it != clipboard_.end()) {
          found = it->second;
          break;
        }
    }
    // Called once, before this method returns and with the lock released, so it may use the
    // clipboard again. It gets nullopt when none of the targets is held.
    done(std::move(found));
  }
  [[nodiscard]] Result<void> grab_shortcut(const Shortcut& shortcut,
                                           std::function<void()> pressed) override {
    std::lock_guard lock(mutex_);
    if (auto failure = failures_.find("grab_shortcut"); failure != failures_.end())
      return std::unexpected(failure->second);
    // emplace doesn't replace an entry, so the first holder of a shortcut keeps it. Two spellings
    // with the same canonical text count as one shortcut.
    if (!shortcuts_.emplace(shortcut.canonical(), std::move(pressed)).second)
      return std::unexpected(std::string("already grabbed"));
    return {};
  }
  void release_shortcut(const Shortcut& shortcut) override {
    std::lock_guard lock(mutex_);
    shortcuts_.erase(shortcut.canonical());
  }
  [[nodiscard]] Result<void> write_clipboard_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    // Clearing first drops other kinds of content, so an older entry can't be offered next to the
    // new text.
    clipboard_.clear();
    for (const char* target : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING"})
      clipboard_[target] = text;
    return {};
  }
  // Storing by index puts messages that arrive out of order in their place. A repeated index
  // replaces the earlier message.
  void deliver_channel_message(const std::string& l, std::uint64_t channel, std::uint64_t index,
                               const Json& message) override {
    std::lock_guard lock(mutex_);
    if (auto it = webviews_.find(l); it != webviews_.end())
      it->second.channels[channel][index] = message;
  }

  // Dialogs stay open until the test answers them through the driver.
  void show_message_dialog(const MessageDialog& dialog, MessageAnswer done) override {
    std::lock_guard lock(mutex_);
    // One list records what was shown and the other holds the callbacks still waiting. After three
    // dialogs and one answer they hold three and two, so their positions don't correspond.
    message_dialogs_.push_back(dialog);
    open_messages_.push_back(std::move(done));
  }
  void show_file_dialog(const FileDialog& dialog, FileAnswer done) override {
    std::lock_guard lock(mutex_);
    file_dialogs_.push_back(dialog);
    open_files_.push_back(std::move(done));
  }

  // An id used again replaces the whole icon, and its count of menu openings starts again at 0.
  [[nodiscard]] Result<void> create_tray(const TrayIconConfig& c) override {
    std::lock_guard lock(mutex_);
    HTray t;
    t.snap.id = c.id;
    t.snap.tooltip = c.tooltip;
    t.snap.menu = c.menu;
    t.snap.has_icon = c.icon.has_value();
    t.snap.icon = c.icon;
    t.snap.title = c.title;
    t.snap.temp_dir = c.temp_dir;
    t.snap.visible = c.visible;
    t.snap.menu_on_left_click = c.menu_on_left_click;
    trays_[c.id] = std::move(t);
    return {};
  }
  // Runs f on the tray's snapshot under the lock, at most once, which is why the setters below can
  // move their argument into it.
  template <class F>
  [[nodiscard]] Result<void> with_tray(const std::string& id, F f) {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected("tray icon `" + id + "` not found");
    f(it->second.snap);
    return {};
  }
  [[nodiscard]] Result<void> set_tray_menu(const std::string& id,
                                           std::optional<Menu> menu) override {
    return with_tray(id, [&](TraySnapshot& s) { s.menu = std::move(menu); });
  }
  [[nodiscard]] Result<void> set_tray_tooltip(const std::string& id,
                                              std::optional<std::string> t) override {
    return with_tray(id, [&](TraySnapshot& s) { s.tooltip = std::move(t); });
  }
  // Without an image the icon is removed; has_icon is set along with it so that the two agree.
  [[nodiscard]] Result<void> set_tray_icon(const std::string& id,
                                           std::optional<Image> icon) override {
    return with_tray(id, [&](TraySnapshot& s) {
      s.has_icon = icon.has_value();
      s.icon = std::move(icon);
    });
  }
  [[nodiscard]] Result<void> set_tray_title(const std::string& id,
                                            std::optional<std::string> title) override {
    return with_tray(id, [&](TraySnapshot& s) { s.title = std::move(title); });
  }
  [[nodiscard]] Result<void> set_tray_visible(const std::string& id, bool visible) override {
    return with_tray(id, [&](TraySnapshot& s) { s.visible = visible; });
  }
  [[nodiscard]] Result<void> set_tray_temp_dir(const std::string& id,
                                               std::optional<std::string> dir) override {
    return with_tray(id, [&](TraySnapshot& s) { s.temp_dir = std::move(dir); });
  }
  [[nodiscard]] Result<void> set_tray_menu_on_left_click(const std::string& id, bool on) override {
    return with_tray(id, [&](TraySnapshot& s) { s.menu_on_left_click = on; });
  }
  // Goes through with_window, so menus are not in the request log and can't be made to fail.
  [[nodiscard]] Result<void> set_window_menu(const std::string& l,
                                             std::optional<Menu> menu) override {
    return with_window(l, [&](HWindow& w) { w.menu = std::move(menu); });
  }
  // Popups pile up in the order shown and are not removed when a choice is made.
  [[nodiscard]] Result<void> popup_menu(const std::string& l, Menu menu,
                                        std::optional<PhysicalPosition> at) override {
    return with_window(l, [&](HWindow& w) { w.popups.emplace_back(std::move(menu), at); });
  }
  [[nodiscard]] Result<void> remove_tray(const std::string& id) override {
    std::lock_guard lock(mutex_);
    if (trays_.erase(id) == 0) return std::unexpected("tray icon `" + id + "` not found");
    return {};
  }

  // A page load is reported after the call that started it, started then finished.
  void report_load(const std::string& webview, const std::string& url) {
    // One task sends both events, so no other deferred work comes between them. It holds its own
    // copy of the url, so two quick navigations each report their own.
    events_->defer([events = events_, webview, url] {
      events->page_load(webview, {PageLoadEvent::Kind::started, url});
      events->page_load(webview, {PageLoadEvent::Kind::finished, url});
    });
  }

  // Not changed after construction, so it is read without a lock.
  Options options_;
  // Null until attach(), and used unchecked by the methods that queue events.
  BackendEvents* events_ = nullptr;
  // Guards the two flags below and nothing else.
  std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  bool woken_ = false;
  bool stopping_ = false;

  // Guards all the members that follow, for the backend and the driver alike.
  mutable std::mutex mutex_;
  std::map<std::string, HWindow> windows_;
  // Kept beside windows_ because that map is sorted by label and loses the order of creation.
  std::vector<std::string> order_;
  std::map<std::string, HWebview> webviews_;
  std::map<std::string, std::string> clipboard_;            // target -> contents
  std::map<std::string, std::function<void()>> shortcuts_;  // grabbed, by canonical text
  std::map<std::string, HTray> trays_;
  std::map<std::string, std::vector<std::string>> requests_;  // by window label
  // An entry stays in force for later requests of its kind until Driver::fail_requests removes it.
  std::map<std::string, std::string> failures_;               // request kind -> error text
  PhysicalPosition pointer_;
  std::vector<MessageDialog> message_dialogs_;
  std::vector<FileDialog> file_dialogs_;
  std::deque<MessageAnswer> open_messages_;  // oldest first
  std::deque<FileAnswer> open_files_;
};

}  // namespace quarvel::shell::headless
