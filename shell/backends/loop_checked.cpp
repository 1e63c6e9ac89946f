/*
 * Wraps a backend so that a call made on the wrong thread ends the program before the backend sees
 * it. A checked method passes its own name to on_loop, which compares the calling thread with the
 * core's main_thread and either returns the wrapped backend or aborts. The call is then forwarded
 * on that reference, and its result comes back unchanged, errors included. name, app_origin and
 * wake go straight to inner_. The wrapper holds no settings of its own, so the core's main_thread
 * and closed() decide each check.
 */
#include "shell/backends/loop_checked.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "shell/app_core.h"

namespace quarvel::shell::detail {
namespace {

// Forwards every virtual function of Backend, those with a default body too (else the default
// would run here instead of the backend's own); scripts/check-backend-forwarding holds that.
class LoopCheckedBackend final : public Backend {
 public:
  // Owns the backend but only borrows the core: the builder stores this wrapper inside that same
  // core, so a shared pointer back to it would form a cycle and free neither. `inner` must not be
  // null, since it is dereferenced without a test; the builder refuses a null backend first.
  LoopCheckedBackend(std::unique_ptr<Backend> inner, AppCore& core)
      : inner_(std::move(inner)), core_(core) {}

  std::string name() const override { return inner_->name(); }
  // __func__ gives the name of the function it is written in, here "attach", so it has to stay in
  // each override. Moved into a shared helper, it would put the helper's name in the abort
  // message.
  void attach(BackendEvents* events) override { on_loop(__func__).attach(events); }
  std::string app_origin() const override { return inner_->app_origin(); }
  // Going through on_loop would abort the very threads that use this to reach a loop they are not
  // on.
  void wake() override { inner_->wake(); }
  // The check is made once, on entry. `drain` is handed over, and the backend's later calls of it
  // do not pass through here.
  void run(std::function<void()> drain) override { on_loop(__func__).run(std::move(drain)); }
  // Checked, unlike wake(), so another thread has to get onto the loop's thread before it can stop
  // the loop.
  void stop() override { on_loop(__func__).stop(); }

  // on_loop ends the program rather than returning an error, so an error seen by the caller comes
  // from the backend and never means a wrong thread.
  Result<void> create_window(const WindowConfig& config, const std::string& url) override {
    return on_loop(__func__).create_window(config, url);
  }
  Result<void> destroy_window(const std::string& window) override {
    return on_loop(__func__).destroy_window(window);
  }
  Result<void> set_visible(const std::string& window, bool visible) override {
    return on_loop(__func__).set_visible(window, visible);
  }
  Result<void> set_focus(const std::string& window) override {
    return on_loop(__func__).set_focus(window);
  }
  Result<void> set_minimized(const std::string& window, bool minimized) override {
    return on_loop(__func__).set_minimized(window, minimized);
  }
  Result<void> set_maximized(const std::string& window, bool maximized) override {
    return on_loop(__func__).set_maximized(window, maximized);
  }
  Result<void> set_fullscreen(const std::string& window, bool on) override {
    return on_loop(__func__).set_fullscreen(window, on);
  }
  Result<void> set_title(const std::string& window, const std::string& title) override {
    return on_loop(__func__).set_title(window, title);
  }
  Result<void> set_decorations(const std::string& window, bool on) override {
    return on_loop(__func__).set_decorations(window, on);
  }
  Result<void> set_shadow(const std::string& window, bool on) override {
    return on_loop(__func__).set_shadow(window, on);
  }
  Result<void> set_resizable(const std::string& window, bool on) override {
    return on_loop(__func__).set_resizable(window, on);
  }
  Result<void> set_always_on_top(const std::string& window, bool on) override {
    return on_loop(__func__).set_always_on_top(window, on);
  }
  Result<void> set_skip_taskbar(const std::string& window, bool skip) override {
    return on_loop(__func__).set_skip_taskbar(window, skip);
  }
  Result<void> set_inner_size(const std::string& window, PhysicalSize size) override {
    return on_loop(__func__).set_inner_size(window, size);
  }
  // An empty size is passed on as empty, not turned into zero, so the backend can tell the two
  // apart.
  Result<void> set_min_inner_size(const std::string& window,
                                  std::optional<PhysicalSize> size) override {
    return on_loop(__func__).set_min_inner_size(window, size);
  }
  Result<void> set_outer_position(const std::string& window, PhysicalPosition pos) override {
    return on_loop(__func__).set_outer_position(window, pos);
  }
  // Queries are checked just as changes are, since reading the toolkit's state from another thread
  // is no more allowed than altering it.
  Result<WindowState> window_state(const std::string& window) override {
    return on_loop(__func__).window_state(window);
  }
  std::vector<Monitor> monitors() override { return on_loop(__func__).monitors(); }
  Result<PhysicalPosition> cursor_position() override {
    return on_loop(__func__).cursor_position();
  }
  Result<void> start_dragging(const std::string& window) override {
    return on_loop(__func__).start_dragging(window);
  }
  Result<void> set_badge_count(const std::string& window, std::optional<std::int64_t> count,
                               const std::string& desktop_entry) override {
    return on_loop(__func__).set_badge_count(window, count, desktop_entry);
  }

  Result<void> create_child_webview(const std::string& window, const WebviewConfig& config,
                                    const std::string& url) override {
    return on_loop(__func__).create_child_webview(window, config, url);
  }
  Result<void> close_webview(const std::string& webview) override {
    return on_loop(__func__).close_webview(webview);
  }
  Result<std::string> webview_url(const std::string& webview) override {
    return on_loop(__func__).webview_url(webview);
  }
  Result<void> navigate(const std::string& webview, const std::string& url) override {
    return on_loop(__func__).navigate(webview, url);
  }
  Result<void> eval(const std::string& webview, const std::string& script) override {
    return on_loop(__func__).eval(webview, script);
  }
  Result<Bounds> webview_bounds(const std::string& webview) override {
    return on_loop(__func__).webview_bounds(webview);
  }
  Result<void> set_webview_bounds(const std::string& webview, Bounds bounds) override {
    return on_loop(__func__).set_webview_bounds(webview, bounds);
  }
  Result<void> set_webview_visible(const std::string& webview, bool visible) override {
    return on_loop(__func__).set_webview_visible(webview, visible);
  }
  Result<void> toggle_devtools(const std::string& webview) override {
    return on_loop(__func__).toggle_devtools(webview);
  }
  void deliver_event(const std::string& webview, const std::string& name,
                     const Json& payload) override {
    on_loop(__func__).deliver_event(webview, name, payload);
  }
  // Channel::send comes here directly when on_main() holds and through core->post otherwise. The
  // index is forwarded as given; nothing here reorders or renumbers messages.
  void deliver_channel_message(const std::string& webview, std::uint64_t channel,
                               std::uint64_t index, const Json& message) override {
    on_loop(__func__).deliver_channel_message(webview, channel, index, message);
  }

  // Only the request is checked. `done` is moved through unwrapped, so the thread on which the
  // backend answers is not looked at here.
  void request_clipboard(const std::vector<std::string>& targets,
                         std::function<void(std::optional<std::string>)> done) override {
    on_loop(__func__).request_clipboard(targets, std::move(done));
  }
  Result<void> write_clipboard_text(const std::string& text) override {
    return on_loop(__func__).write_clipboard_text(text);
  }
  // As with the clipboard, the check covers the grab itself and not the later calls of `pressed`.
  Result<void> grab_shortcut(const Shortcut& shortcut, std::function<void()> pressed) override {
    return on_loop(__func__).grab_shortcut(shortcut, std::move(pressed));
  }
  void release_shortcut(const Shortcut& shortcut) override {
    on_loop(__func__).release_shortcut(shortcut);
  }
  void show_message_dialog(const MessageDialog& dialog, MessageAnswer done) override {
    on_loop(__func__).show_message_dialog(dialog, std::move(done));
  }
  void show_file_dialog(const FileDialog& dialog, FileAnswer done) override {
    on_loop(__func__).show_file_dialog(dialog, std::move(done));
  }

  Result<void> create_tray(const TrayIconConfig& config) override {
    return on_loop(__func__).create_tray(config);
  }
  // Arguments taken by value are moved on, as this is their last use. Moving an empty optional
  // leaves it empty, so "no menu" still reaches the backend as such.
  Result<void> set_tray_menu(const std::string& tray, std::optional<Menu> menu) override {
    return on_loop(__func__).set_tray_menu(tray, std::move(menu));
  }
  Result<void> set_tray_tooltip(const std::string& tray,
                                std::optional<std::string> tooltip) override {
    return on_loop(__func__).set_tray_tooltip(tray, std::move(tooltip));
  }
  Result<void> set_tray_icon(const std::string& tray, std::optional<Image> icon) override {
    return on_loop(__func__).set_tray_icon(tray, std::move(icon));
  }
  Result<void> remove_tray(const std::string& tray) override {
    return on_loop(__func__).remove_tray(tray);
  }
  Result<void> set_tray_title(const std::string& tray, std::optional<std::string> title) override {
    return on_loop(__func__).set_tray_title(tray, std::move(title));
  }
  Result<void> set_tray_visible(const std::string& tray, bool visible) override {
    return on_loop(__func__).set_tray_visible(tray, visible);
  }
  Result<void> set_tray_temp_dir(const std::string& tray, std::optional<std::string> dir) override {
    return on_loop(__func__).set_tray_temp_dir(tray, std::move(dir));
  }
  Result<void> set_tray_menu_on_left_click(const std::string& tray, bool on) override {
    return on_loop(__func__).set_tray_menu_on_left_click(tray, on);
  }

  Result<void> set_window_menu(const std::string& window, std::optional<Menu> menu) override {
    return on_loop(__func__).set_window_menu(window, std::move(menu));
  }
  Result<void> popup_menu(const std::string& window, Menu menu,
                          std::optional<PhysicalPosition> at) override {
    return on_loop(__func__).popup_menu(window, std::move(menu), at);
  }

 private:
  // The single gate for checked calls. It can be const and still return a mutable Backend because
  // a const unique_ptr does not make its pointee const.
  Backend& on_loop(const char* call) const {
    // Read once into a local, so the thread compared and the thread printed are the same even if
    // main_thread changes in between.
    const auto loop = core_.main_thread.load();
    const auto here = std::this_thread::get_id();
    // Both conditions must hold to abort. With loop thread A, a call from B aborts while the core
    // is open and is forwarded once closed() is true; a call from A passes either way.
    if (here != loop && !core_.closed()) {
      // A std::thread::id can be written to a stream but has no printf conversion, so the text is
      // built here first.
      std::ostringstream text;
      text << "backend call " << call << " made off the event loop's thread (loop thread " << loop
           << ", calling thread " << here << ")";
      std::fprintf(stderr, "%s\n", text.str().c_str());
      // abort() need not flush stdio buffers, so a buffered stderr could otherwise lose the
      // message.
      std::fflush(stderr);
      // Runs no destructors or exit handlers, so the wrong thread does not go on to tear down the
      // backend.
      std::abort();
    }
    return *inner_;
  }

  // Destroyed with the wrapper, on whichever thread does that; destruction is not checked.
  std::unique_ptr<Backend> inner_;
  AppCore& core_;
};

}  // namespace

// The caller gives up its pointer and must use the one returned. Anyone who needs the unwrapped
// backend has to take its address beforehand, as the builder does for own_backend.
std::unique_ptr<Backend> check_loop_thread(std::unique_ptr<Backend> backend, AppCore& core) {
  return std::make_unique<LoopCheckedBackend>(std::move(backend), core);
}

}  // namespace quarvel::shell::detail
