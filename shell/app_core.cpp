// The application's shared core: the loop's task queue, window records, run and exit events,
// and the events the backend reports.
#include "shell/app_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "shell/app.h"

namespace quarvel::shell {

using detail::AppCore;

namespace {

// Holds what the handles of one application share: the loop's task queue, window records, managed
// state, listeners and the exit decision. Tasks enter through post and run in batches in drain,
// until close_loop refuses further ones. An exit goes from request_exit through finish to
// deliver_exit, and teardown empties the core last. Each mutex guards its own data and is released
// before handlers or tasks run, so these may call back into the core.
constexpr const char* kShellTarget = "shell::app";

std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) {
    auto colon = url.find(':');
    return colon == std::string::npos ? std::string() : url.substr(0, colon);
  }
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, host_end);
}

}  // namespace

namespace detail {

// The ranges are spelled out so that the locale has no say, as it would with std::isalnum; bytes
// outside ASCII are refused.
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

// The returned pointer shares ownership, so the value outlives a teardown that empties the map
// meanwhile.
std::shared_ptr<void> state_get(AppCore& core, std::type_index type) {
  std::lock_guard lock(core.state_mutex);
  auto it = core.states.find(type);
  return it == core.states.end() ? nullptr : it->second;
}

bool state_put(AppCore& core, std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(core.state_mutex);
  return core.states.emplace(type, std::move(value)).second;
}

bool AppCore::post(Task task) {
  {
    // The check and the push share one lock, so a task either gets in before close_loop swaps the
    // queue out or is refused; none can be stranded in a closed queue.
    std::unique_lock lock(queue_mutex);
    if (loop_closed) {
      lock.unlock();
      return false;  // `task` is dropped here, outside the lock: its captures may post again
    }
    queue.push_back(std::move(task));
  }
  if (backend) backend->wake();
  return true;
}

void AppCore::close_loop() {
  // Declared ahead of the lock so that it is destroyed after the unlock: a dropped task's captures
  // may post again, which takes queue_mutex. Dropping also breaks the promises that run_on_main
  // callers wait on.
  std::deque<Task> dropped;
  {
    std::lock_guard lock(queue_mutex);
    loop_closed = true;
    dropped.swap(queue);
  }
}

bool AppCore::closed() {
  std::lock_guard lock(queue_mutex);
  return loop_closed;
}

// Reached from both ~App and exit_without_loop; a second caller arriving during the hooks waits
// until they are done. It must come before teardown, which empties the plugin list.
void AppCore::run_drop_hooks() {
  std::call_once(drop_once, [this] {
    AppHandle h(shared_from_this());
    for (const auto& p : plugins)
      if (p.spec().on_drop) p.spec().on_drop(h);
  });
}

void AppCore::exit_without_loop(std::optional<int> code) {
  const int status = code.value_or(0);
  if (!ran_loop) {
    // A loop driven step by step (start/pump) belongs to its owner, and so does the process.
    log::error(kShellTarget,
               "Failed to deliver the exit request: the application was dropped; the request is "
               "ignored",
               {log::field("code", status)});
    return;
  }
  log::error(kShellTarget,
             "Failed to deliver the exit request: the event loop has ended; running the clean-up "
             "and ending the process",
             {log::field("code", status)});
  run_drop_hooks();
  // _Exit runs no atexit handlers or static destructors and need not flush streams, so buffered
  // output is written out first.
  std::fflush(nullptr);
  std::_Exit(status);
}

std::size_t AppCore::drain() {
  std::deque<Task> batch;
  {
    std::lock_guard lock(queue_mutex);
    // Taking the whole queue bounds the pass: with 3 tasks queued, the first of which posts
    // another, this call runs 3 and leaves 1 for the next. A close_loop during the pass does not
    // reach tasks already in the batch.
    batch.swap(queue);
  }
  for (auto& task : batch) {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "event-loop task failed: %s\n", e.what());
    }
  }
  return batch.size();
}

bool AppCore::has_window(const std::string& label) const {
  std::lock_guard lock(registry_mutex);
  return std::any_of(windows.begin(), windows.end(),
                     [&](const WindowRecord& w) { return w.label == label; });
}

std::optional<std::string> AppCore::window_of_webview(const std::string& webview) const {
  std::lock_guard lock(registry_mutex);
  for (const auto& w : windows)
    if (std::find(w.webviews.begin(), w.webviews.end(), webview) != w.webviews.end())
      return w.label;
  return std::nullopt;
}

// Returns a copy, so callers can walk it without holding registry_mutex.
std::vector<std::string> AppCore::all_webviews() const {
  std::lock_guard lock(registry_mutex);
  std::vector<std::string> out;
  for (const auto& w : windows) out.insert(out.end(), w.webviews.begin(), w.webviews.end());
  return out;
}

void AppCore::deliver_run_event(const RunEvent& event) {
  auto h = handle();
  for (const auto& p : plugins)
    if (p.spec().on_event) p.spec().on_event(h, event);
  if (run_handler) run_handler(h, event);
}

void AppCore::request_exit(std::optional<int> code) {
  if (exit_code) return;
  // A handler that asks for an exit while one is being decided gets its own turn afterwards.
  if (deciding_exit) {
    // The task owns the core until it is run or dropped. If the current request goes through with
    // 0, a queued request with code 3 finds exit_code set and changes nothing.
    post([self = shared_from_this(), code] { self->request_exit(code); });
    return;
  }
  RunEvent event;
  event.kind = RunEvent::Kind::exit_requested;
  event.code = code;
  deciding_exit = true;
  deliver_run_event(event);
  deciding_exit = false;
  if (!event.exit.prevented()) finish(code.value_or(0));
}

void AppCore::finish(int code) {
  if (exit_code) return;
  exit_code = code;
  // With the loop running, App::run delivers the exit event after the backend returns. Otherwise
  // it is delivered here, and exit_delivered turns run's later call into a no-op.
  if (loop_running) {
    backend->stop();
  } else {
    deliver_exit();
  }
}

void AppCore::deliver_exit() {
  if (exit_delivered) return;
  // Set before delivery, so a handler that leads back here does not cause a second exit event.
  exit_delivered = true;
  RunEvent event;
  event.kind = RunEvent::Kind::exit;
  event.code = exit_code;
  deliver_run_event(event);
}

void AppCore::teardown() {
  if (torn_down.exchange(true)) return;
  // Handlers and states hold handles of this core; clearing them breaks the cycles.
  std::vector<Plugin> old_plugins;
  // These locals die when the function returns, with no lock held, so destructors may call back
  // into the core. They go in reverse order, the plugins last.
  std::unordered_map<std::type_index, std::shared_ptr<void>> old_states;
  std::vector<Listener> old_listeners;
  std::vector<MenuEventHandler> old_menu;
  std::vector<TrayRecord> old_trays;
  close_loop();
  {
    std::lock_guard lock(state_mutex);
    old_states.swap(states);
  }
  {
    std::lock_guard lock(listen_mutex);
    old_listeners.swap(listeners);
  }
  {
    std::lock_guard lock(menu_mutex);
    old_menu.swap(menu_listeners);
  }
  {
    std::lock_guard lock(tray_mutex);
    old_trays.swap(trays);
  }
  page_listeners.clear();
  old_plugins.swap(plugins);
  invoke_handler = nullptr;
  page_load_handler = nullptr;
  window_event_handler = nullptr;
  setup_hook = nullptr;
  run_handler = nullptr;
}

void AppCore::window_close_requested(const std::string& window) {
  if (!has_window(window)) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::close_requested;
  Window w(shared_from_this(), window);
  for (const auto& p : plugins)
    if (p.spec().on_window_event) p.spec().on_window_event(w, event);
  if (window_event_handler) window_event_handler(w, event);
  // Looked up again because a handler may already have destroyed the window.
  if (!event.close.prevented() && has_window(window)) (void)backend->destroy_window(window);
}

void AppCore::window_event(const std::string& window, WindowEvent event) {
  bool destroyed = event.kind == WindowEvent::Kind::destroyed;
  bool none_left = false;
  if (destroyed) {
    // The record goes before the handlers run, so they no longer find the window in the registry.
    std::lock_guard lock(registry_mutex);
    std::erase_if(windows, [&](const WindowRecord& w) { return w.label == window; });
    none_left = windows.empty();
  } else if (!has_window(window)) {
    return;
  }
  // A window's own web view carries its label; child views never reach commands.
  if (destroyed) page_listeners.drop_page(window);
  Window w(shared_from_this(), window);
  for (const auto& p : plugins)
    if (p.spec().on_window_event) p.spec().on_window_event(w, event);
  if (window_event_handler) window_event_handler(w, event);
  // With its last window gone the application would end by itself: an exit request without
  // a code, which the run-event handler may prevent.
  if (destroyed && none_left && started) request_exit(std::nullopt);
}

void AppCore::page_load(const std::string& webview, PageLoadEvent event) {
  // A new document knows nothing of the listeners of the one before it.
  if (event.kind == PageLoadEvent::Kind::started) page_listeners.drop_page(webview);
  Webview v(shared_from_this(), webview);
  for (const auto& p : plugins)
    if (p.spec().on_page_load) p.spec().on_page_load(v, event);
  if (page_load_handler) page_load_handler(v, event);
}

void AppCore::menu_event(const std::string& item_id) {
  std::vector<MenuEventHandler> copy;
  {
    std::lock_guard lock(menu_mutex);
    // Listeners run from a copy, so one may add another without blocking on menu_mutex; the
    // newcomer hears the next event.
    copy = menu_listeners;
  }
  auto h = handle();
  MenuEvent event{item_id};
  for (const auto& listener : copy)
    if (listener) listener(h, event);
}

void AppCore::tray_event(TrayIconEvent event) {
  TrayIconEventHandler handler;
  {
    std::lock_guard lock(tray_mutex);
    for (const auto& t : trays)
      if (t.id == event.id) handler = t.on_event;
  }
  if (handler) handler(handle(), event);
}

void AppCore::invoke_from_page(const std::string& webview, std::string command, Payload payload,
                               std::function<void(InvokeResult)> answer) {
  Caller caller;
  caller.webview_label = webview;
  caller.window_label = window_of_webview(webview).value_or("");
  if (auto url = backend->webview_url(webview)) {
    caller.origin = origin_of(*url);
    const std::string own = backend->app_origin();
    // Child views (the in-app browser) show other sites and never speak for the application,
    // whatever they were sent to.
    caller.own_page = url->size() > own.size() && url->starts_with(own) &&
                      (*url)[own.size()] == '/' && has_window(webview);
  }
  handle().invoke(command, std::move(payload), std::move(caller), std::move(answer));
}

std::optional<Asset> AppCore::app_asset(const std::string& path) {
  return context->assets().get(path);
}

AssetProtocolResponse AppCore::asset_protocol_request(const std::string& url,
                                                      const std::string& caller_origin) {
  return serve_asset_protocol(handle(), url, caller_origin);
}

std::vector<std::string> AppCore::init_scripts() {
  std::vector<std::string> out;
  for (const auto& p : plugins)
    out.insert(out.end(), p.spec().js_init_scripts.begin(), p.spec().js_init_scripts.end());
  return out;
}

// The defaults apply when nobody managed a SuppressedDefaults; the cast is sound because the map
// is keyed by the type.
SuppressedDefaults AppCore::suppressed_defaults() {
  auto state = state_get(*this, typeid(SuppressedDefaults));
  return state ? *std::static_pointer_cast<SuppressedDefaults>(state) : SuppressedDefaults{};
}

void AppCore::defer(std::move_only_function<void()> task) {
  // The result is ignored: once the loop is closed, the task is dropped unrun.
  post(std::move(task));
}

}  // namespace detail

}  // namespace quarvel::shell
