// The headless backend's driver: tests act through it as the user and the front end would.

#include <cstdlib>
#include <thread>

#include "common/strict_json.h"
#include "shell/app_core.h"
#include "shell/backends/headless/headless.h"
#include "shell/backends/headless/headless_backend.h"

namespace quarvel::shell::headless {

// The application must have been built on a HeadlessBackend, because the methods below reach
// straight into that backend's maps.
Driver::Driver(App& app) : app_(app.handle()) {
  backend_ = dynamic_cast<HeadlessBackend*>(app_.core()->own_backend);
  if (backend_ == nullptr) std::abort();  // a driver of the headless backend only
  app_.core();                            // keeps the handle's core alive for the driver's lifetime
}

namespace {
// The result of core() is dereferenced unchecked, so the driver may be used only while the
// application has its core.
detail::AppCore& core_of(const AppHandle& h) {
  return *h.core();
}
}  // namespace

// Drains until a round finds nothing and returns the sum. If rounds do 3, 1 and 0 pieces of work,
// the answer is 4. The cap of 64 rounds ends the call even when work keeps queueing more work.
std::size_t Driver::pump() {
  // Whichever thread pumps becomes the main thread, so a test may build the App on one thread and
  // drive it on another.
  core_of(app_).main_thread = std::this_thread::get_id();
  std::size_t total = 0;
  // Work queued by the work just done (deferred notifications) runs in the same pump.
  for (int round = 0; round < 64; ++round) {
    auto n = core_of(app_).drain();
    total += n;
    if (n == 0) break;
  }
  return total;
}

// Pumps before the first check and checks before looking at the clock, so even a zero timeout
// gives the condition one chance. No lock is held while done runs, so it may call the other
// methods of this driver.
bool Driver::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Gives other threads time to queue work without spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::future<InvokeResult> Driver::invoke(const std::string& webview, std::string command,
                                         Payload payload) {
  // A promise can't be copied. The shared pointer lets the reply callback be copied and keeps the
  // promise alive after this method returns.
  auto promise = std::make_shared<std::promise<InvokeResult>>();
  auto future = promise->get_future();
  // The page's message is held to the nesting limit of all JSON from outside, as the desktop
  // backend's reader holds the text a page posts (the message wraps the arguments one level
  // deep): deeper values are refused before a command could copy or answer them.
  if (!payload.is_raw() && common::nested_deeper_than(payload.json(), common::kMaxJsonDepth - 1)) {
    // The future is ready at once here, without a pump, and the command is not run. With a limit
    // of 128, arguments 127 levels deep pass and 128 are refused.
    promise->set_value(
        std::unexpected(Json("the IPC message is not valid JSON: " + common::nesting_error())));
    return future;
  }
  // The callback may run once at most, since a second set_value would throw.
  core_of(app_).invoke_from_page(webview, std::move(command), std::move(payload),
                                 [promise](InvokeResult r) { promise->set_value(std::move(r)); });
  return future;
}

InvokeResult Driver::invoke_wait(const std::string& webview, std::string command, Payload payload,
                                 std::chrono::milliseconds timeout) {
  auto f = invoke(webview, std::move(command), std::move(payload));
  // Polls the future with a zero wait. Blocking in get() here would stop the thread that has to
  // pump the answer out.
  bool ok = pump_until(
      [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, timeout);
  // An answer that comes later goes to a promise whose future is gone, and is dropped.
  if (!ok) return std::unexpected(Json("no answer"));
  return f.get();
}

// Returns a copy made under the lock, so it doesn't change while more events arrive. An unknown
// web view gives an empty list, the same as one that has received nothing.
std::vector<Event> Driver::received(const std::string& webview) const {
  std::lock_guard lock(backend_->mutex_);
  auto it = backend_->webviews_.find(webview);
  return it == backend_->webviews_.end() ? std::vector<Event>{} : it->second.received;
}

void Driver::clear_received(const std::string& webview) {
  std::lock_guard lock(backend_->mutex_);
  if (auto it = backend_->webviews_.find(webview); it != backend_->webviews_.end())
    it->second.received.clear();
}

// Messages delivered with indexes 2, 0, 1 come out as 0, 1, 2. A gap in the indexes leaves no mark
// in the result.
std::vector<Json> Driver::channel_messages(const std::string& webview,
                                           std::uint64_t channel) const {
  std::lock_guard lock(backend_->mutex_);
  std::vector<Json> out;
  auto it = backend_->webviews_.find(webview);
  if (it == backend_->webviews_.end()) return out;
  auto ch = it->second.channels.find(channel);
  if (ch == it->second.channels.end()) return out;
  // In index order, as the page hands them to its callback.
  for (const auto& [index, message] : ch->second) out.push_back(message);
  return out;
}

void Driver::set_clipboard(std::map<std::string, std::string> contents) {
  std::lock_guard lock(backend_->mutex_);
  backend_->clipboard_ = std::move(contents);
}

std::map<std::string, std::string> Driver::clipboard() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->clipboard_;
}

std::vector<MessageDialog> Driver::message_dialogs() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->message_dialogs_;
}

std::vector<FileDialog> Driver::file_dialogs() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->file_dialogs_;
}

// Takes the oldest open dialog off the queue and hands its callback the choice. The dialog stays
// in message_dialogs(), which is a record of what was shown.
Result<void> Driver::answer_message_dialog(std::optional<std::size_t> button) {
  MessageAnswer done;
  {
    std::lock_guard lock(backend_->mutex_);
    if (backend_->open_messages_.empty())
      return std::unexpected(std::string("no message dialog is open"));
    done = std::move(backend_->open_messages_.front());
    backend_->open_messages_.pop_front();
  }
  // Called after the lock is released, because the callback may open another dialog, which takes
  // the same non-recursive mutex.
  done(button);
  return {};
}

Result<void> Driver::answer_file_dialog(std::optional<std::vector<std::string>> paths) {
  FileAnswer done;
  {
    std::lock_guard lock(backend_->mutex_);
    if (backend_->open_files_.empty())
      return std::unexpected(std::string("no file dialog is open"));
    done = std::move(backend_->open_files_.front());
    backend_->open_files_.pop_front();
  }
  // Outside the lock for the same reason as with message dialogs.
  done(std::move(paths));
  return {};
}

std::vector<std::string> Driver::evaluated(const std::string& webview) const {
  std::lock_guard lock(backend_->mutex_);
  auto it = backend_->webviews_.find(webview);
  return it == backend_->webviews_.end() ? std::vector<std::string>{} : it->second.evaluated;
}

// Nothing in the backend changes here. The window stays until destroy_window is called for it.
void Driver::request_close(const std::string& window) {
  core_of(app_).window_close_requested(window);
}

// Goes through the same setter as the program's own requests, so it is recorded, queues a resized
// event and fails if a test made inner_size fail. The result is dropped, so an unknown window is
// ignored.
void Driver::user_resize(const std::string& window, PhysicalSize size) {
  (void)backend_->set_inner_size(window, size);
}

void Driver::user_move(const std::string& window, PhysicalPosition position) {
  (void)backend_->set_outer_position(window, position);
}

// Gaining focus is a recorded request whose event is queued for a later pump. Losing it changes
// the state directly, records nothing and sends the event before this method returns.
void Driver::user_focus(const std::string& window, bool focused) {
  if (focused) {
    (void)backend_->set_focus(window);
    return;
  }
  auto r =
      backend_->with_window(window, [](HeadlessBackend::HWindow& w) { w.state.focused = false; });
  if (r) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::focused;
    e.focused = false;
    core_of(app_).window_event(window, e);
  }
}

// Keeps the logical size and recomputes the physical one: 800x600 at scale 1 becomes 1600x1200 at
// scale 2. The position and the minimum size stay as they were.
void Driver::change_scale(const std::string& window, double scale) {
  PhysicalSize size;
  auto r = backend_->with_window(window, [&](HeadlessBackend::HWindow& w) {
    // Must be computed before scale_factor is overwritten, as it needs the old scale.
    auto logical = to_logical(w.state.inner_size, w.state.scale_factor);
    w.state.scale_factor = scale;
    w.state.inner_size = w.state.outer_size = to_physical(logical, scale);
    size = w.state.inner_size;
  });
  if (r) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::scale_factor_changed;
    e.scale_factor = scale;
    e.size = size;
    // Sent after with_window has released the lock, so a handler can query the window.
    core_of(app_).window_event(window, e);
  }
}

// The event is given only its kind. The state is written first, so a handler that asks for it
// finds the new theme.
void Driver::change_theme(const std::string& window, Theme theme) {
  auto r =
      backend_->with_window(window, [&](HeadlessBackend::HWindow& w) { w.state.theme = theme; });
  if (r) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::theme_changed;
    core_of(app_).window_event(window, e);
  }
}

void Driver::move_pointer(PhysicalPosition position) {
  std::lock_guard lock(backend_->mutex_);
  backend_->pointer_ = position;
}

void Driver::tray_event(TrayIconEvent event) {
  core_of(app_).tray_event(std::move(event));
}

// The lookup uses the canonical text, the key under which grab_shortcut stores the callback. Text
// that can't be parsed gives false, just like a shortcut nobody holds.
bool Driver::press_shortcut(const std::string& text) {
  auto shortcut = parse_shortcut(text);
  if (!shortcut) return false;
  std::function<void()> pressed;
  {
    std::lock_guard lock(backend_->mutex_);
    auto it = backend_->shortcuts_.find(shortcut->canonical());
    if (it == backend_->shortcuts_.end()) return false;
    // Copied so that the callback can release its own shortcut while it runs.
    pressed = it->second;
  }
  pressed();
  return true;
}

// Sends the press, counts the menu opening, then sends the release. The two events go out even
// when the tray is unknown or has no menu; only the count depends on them.
void Driver::click_tray(const std::string& tray, MouseButton button) {
  TrayIconEvent e;
  e.id = tray;
  e.kind = TrayIconEvent::Kind::click;
  e.button = button;
  e.button_state = MouseButtonState::down;
  core_of(app_).tray_event(e);
  // The context menu opens on a right click, and on a left click only when the icon asks.
  (void)backend_->with_tray(tray, [&](TraySnapshot& s) {
    if (s.menu &&
        (button == MouseButton::right || (button == MouseButton::left && s.menu_on_left_click)))
      ++s.menu_opened;
  });
  e.button_state = MouseButtonState::up;
  core_of(app_).tray_event(e);
}

// Looks the item up under the lock and sends the event after it. The menu needn't have been opened
// by a click first. Errors come in the order of unknown tray, unknown item, disabled item.
Result<void> Driver::click_tray_menu_item(const std::string& tray, const std::string& item_id) {
  bool found = false;
  bool enabled = false;
  auto r = backend_->with_tray(tray, [&](TraySnapshot& s) {
    if (!s.menu) return;
    if (const auto* item = s.menu->find(item_id)) {
      found = true;
      enabled = item->enabled;
    }
  });
  if (!r) return r;
  if (!found) return std::unexpected("the tray menu has no item `" + item_id + "`");
  if (!enabled) return std::unexpected("the tray menu item `" + item_id + "` is disabled");
  core_of(app_).menu_event(item_id);
  return {};
}

// Sends the id without checking that some menu has such an item.
void Driver::menu_event(const std::string& item_id) {
  core_of(app_).menu_event(item_id);
}

std::optional<WindowSnapshot> Driver::window(const std::string& label) const {
  std::lock_guard lock(backend_->mutex_);
  auto it = backend_->windows_.find(label);
  if (it == backend_->windows_.end()) return std::nullopt;
  WindowSnapshot s;
  s.state = it->second.state;
  s.child_webviews = it->second.children;
  s.icon = it->second.icon;
  s.menu = it->second.menu;
  s.popups = it->second.popups;
  s.badge_count = it->second.badge_count;
  // The window's own web view is stored under the window's label. If it has been closed, the url
  // stays empty.
  if (auto v = backend_->webviews_.find(label); v != backend_->webviews_.end())
    s.url = v->second.url;
  return s;
}

std::optional<WebviewSnapshot> Driver::webview(const std::string& label) const {
  std::lock_guard lock(backend_->mutex_);
  auto it = backend_->webviews_.find(label);
  if (it == backend_->webviews_.end()) return std::nullopt;
  const auto& v = it->second;
  // Filled by position, so the order must match the fields of WebviewSnapshot.
  return WebviewSnapshot{v.window, v.url, v.bounds, v.user_agent, v.visible, v.devtools};
}

std::optional<TraySnapshot> Driver::tray(const std::string& id) const {
  std::lock_guard lock(backend_->mutex_);
  auto it = backend_->trays_.find(id);
  if (it == backend_->trays_.end()) return std::nullopt;
  return it->second.snap;
}

std::vector<std::string> Driver::requests(const std::string& window) const {
  std::lock_guard lock(backend_->mutex_);
  auto it = backend_->requests_.find(window);
  return it == backend_->requests_.end() ? std::vector<std::string>{} : it->second;
}

void Driver::clear_requests(const std::string& window) {
  std::lock_guard lock(backend_->mutex_);
  backend_->requests_.erase(window);
}

// A second error for the same kind replaces the first, and clearing a kind that has none does
// nothing. The failure applies to that kind on all windows.
void Driver::fail_requests(const std::string& kind, std::optional<std::string> error) {
  std::lock_guard lock(backend_->mutex_);
  if (error) {
    backend_->failures_[kind] = std::move(*error);
  } else {
    backend_->failures_.erase(kind);
  }
}

std::vector<std::string> Driver::window_labels() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->order_;
}

}  // namespace quarvel::shell::headless
