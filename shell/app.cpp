#include "shell/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "shell/app_core.h"

namespace quarvel::shell {

using detail::AppCore;

namespace {

bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

bool valid_event_name(std::string_view name) {
  return valid_label(name);
}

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

// ---------------------------------------------------------------------------------- AppCore

namespace detail {

std::shared_ptr<void> state_get(AppCore& core, std::type_index type) {
  std::lock_guard lock(core.state_mutex);
  auto it = core.states.find(type);
  return it == core.states.end() ? nullptr : it->second;
}

bool state_put(AppCore& core, std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(core.state_mutex);
  return core.states.emplace(type, std::move(value)).second;
}

void AppCore::post(Task task) {
  {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(task));
  }
  if (backend) backend->wake();
}

std::size_t AppCore::drain() {
  std::deque<Task> batch;
  {
    std::lock_guard lock(queue_mutex);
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
  if (loop_running) {
    backend->stop();
  } else {
    deliver_exit();
  }
}

void AppCore::deliver_exit() {
  if (exit_delivered) return;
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
  std::unordered_map<std::type_index, std::shared_ptr<void>> old_states;
  std::vector<Listener> old_listeners;
  std::vector<MenuEventHandler> old_menu;
  std::vector<TrayRecord> old_trays;
  std::deque<Task> old_queue;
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
  {
    std::lock_guard lock(queue_mutex);
    old_queue.swap(queue);
  }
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
  if (!event.close.prevented() && has_window(window)) (void)backend->destroy_window(window);
}

void AppCore::window_event(const std::string& window, WindowEvent event) {
  bool destroyed = event.kind == WindowEvent::Kind::destroyed;
  bool none_left = false;
  if (destroyed) {
    std::lock_guard lock(registry_mutex);
    std::erase_if(windows, [&](const WindowRecord& w) { return w.label == window; });
    none_left = windows.empty();
  } else if (!has_window(window)) {
    return;
  }
  Window w(shared_from_this(), window);
  for (const auto& p : plugins)
    if (p.spec().on_window_event) p.spec().on_window_event(w, event);
  if (window_event_handler) window_event_handler(w, event);
  // With its last window gone the application would end by itself: an exit request without
  // a code, which the run-event handler may prevent.
  if (destroyed && none_left && started) request_exit(std::nullopt);
}

void AppCore::page_load(const std::string& webview, PageLoadEvent event) {
  Webview v(shared_from_this(), webview);
  for (const auto& p : plugins)
    if (p.spec().on_page_load) p.spec().on_page_load(v, event);
  if (page_load_handler) page_load_handler(v, event);
}

void AppCore::menu_event(const std::string& item_id) {
  std::vector<MenuEventHandler> copy;
  {
    std::lock_guard lock(menu_mutex);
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
    caller.own_page =
        url->size() > own.size() && url->starts_with(own) && (*url)[own.size()] == '/';
  }
  handle().invoke(std::move(command), std::move(payload), std::move(caller), std::move(answer));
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

void AppCore::defer(std::move_only_function<void()> task) {
  post(std::move(task));
}

}  // namespace detail

// -------------------------------------------------------------------------------- AppHandle

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

const Context& AppHandle::context() const {
  return *core_->context;
}
const AppConfig& AppHandle::config() const {
  return core_->context->config();
}
PathResolver AppHandle::path() const {
  return PathResolver(config().identifier);
}
Runtime& AppHandle::runtime() const {
  return shell::runtime();
}
bool AppHandle::on_main_thread() const {
  return core_->on_main();
}
void AppHandle::post(Task fn) const {
  core_->post(std::move(fn));
}
void AppHandle::spawn(Task task) const {
  shell::runtime().spawn(std::move(task));
}
Backend& AppHandle::backend() const {
  return *core_->backend;
}

// Away from the loop an exit is queued, not awaited: the loop may be waiting for the caller.
void AppHandle::exit(int code) const {
  auto core = core_;
  if (core->on_main()) return core->request_exit(code);
  core->post([core, code] { core->request_exit(code); });
}

void AppHandle::request_exit() const {
  auto core = core_;
  if (core->on_main()) return core->request_exit(std::nullopt);
  core->post([core] { core->request_exit(std::nullopt); });
}

void AppHandle::missing_state(const char* type) {
  std::fprintf(stderr, "state not managed for type %s; manage it before reading it\n", type);
  std::abort();
}

namespace {

Result<void> deliver(const std::shared_ptr<AppCore>& core, std::vector<std::string> targets,
                     std::string_view name, const Json& payload) {
  if (!valid_event_name(name))
    return std::unexpected("invalid event name `" + std::string(name) +
                           "`: use letters, digits, \"-\", \"/\", \":\" and \"_\"");
  std::string n(name);
  auto to_pages = [core, targets = std::move(targets), n, payload] {
    for (const auto& t : targets) core->backend->deliver_event(t, n, payload);
  };
  if (core->on_main()) {
    to_pages();
  } else {
    core->post(std::move(to_pages));
  }
  std::vector<std::shared_ptr<EventListener>> hits;
  {
    std::lock_guard lock(core->listen_mutex);
    for (const auto& l : core->listeners)
      if (l.name == n) hits.push_back(l.fn);
    std::erase_if(core->listeners,
                  [&](const AppCore::Listener& l) { return l.once && l.name == n; });
  }
  Event event{n, payload};
  for (const auto& fn : hits) (*fn)(event);
  return {};
}

}  // namespace

Result<void> AppHandle::emit(std::string_view name, const Json& payload) const {
  return deliver(core_, core_->all_webviews(), name, payload);
}

Result<void> AppHandle::emit_to(std::string_view label, std::string_view name,
                                const Json& payload) const {
  std::vector<std::string> targets;
  {
    std::lock_guard lock(core_->registry_mutex);
    for (const auto& w : core_->windows)
      for (const auto& v : w.webviews)
        if (w.label == label || v == label) targets.push_back(v);
  }
  return deliver(core_, std::move(targets), name, payload);
}

EventId AppHandle::listen(std::string name, EventListener listener) const {
  EventId id = core_->next_listener++;
  std::lock_guard lock(core_->listen_mutex);
  core_->listeners.push_back(
      {id, std::move(name), std::make_shared<EventListener>(std::move(listener)), false});
  return id;
}

EventId AppHandle::once(std::string name, EventListener listener) const {
  EventId id = core_->next_listener++;
  std::lock_guard lock(core_->listen_mutex);
  core_->listeners.push_back(
      {id, std::move(name), std::make_shared<EventListener>(std::move(listener)), true});
  return id;
}

void AppHandle::unlisten(EventId id) const {
  std::lock_guard lock(core_->listen_mutex);
  std::erase_if(core_->listeners, [&](const AppCore::Listener& l) { return l.id == id; });
}

std::string AppHandle::app_url(std::string_view path) const {
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return core_->backend->app_origin() + p;
}

Result<Window> AppHandle::create_window(WindowConfig config) const {
  auto core = core_;
  return run_on_main([core, config = std::move(config)]() mutable -> Result<Window> {
    if (!valid_label(config.label))
      return std::unexpected("invalid window label `" + config.label +
                             "`: use letters, digits, \"-\", \"/\", \":\" and \"_\"");
    if (core->has_window(config.label))
      return std::unexpected("a window with label `" + config.label + "` already exists");
    if (core->window_of_webview(config.label))
      return std::unexpected("a webview with label `" + config.label + "` already exists");
    std::string url = config.url.kind == WebviewUrl::Kind::app
                          ? AppHandle(core).app_url(config.url.value)
                          : config.url.value;
    if (!config.icon && core->context) config.icon = core->context->default_window_icon();
    if (auto r = core->backend->create_window(config, url); !r) return std::unexpected(r.error());
    {
      std::lock_guard lock(core->registry_mutex);
      core->windows.push_back({config.label, {config.label}});
    }
    Window w(core, config.label);
    for (const auto& p : core->plugins)
      if (p.spec().on_window_created) p.spec().on_window_created(w);
    return w;
  });
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_->has_window(std::string(label))) return std::nullopt;
  return Window(core_, std::string(label));
}

std::optional<Window> AppHandle::get_webview_window(std::string_view label) const {
  std::lock_guard lock(core_->registry_mutex);
  for (const auto& w : core_->windows)
    if (w.label == label && !w.webviews.empty() && w.webviews.front() == label)
      return Window(core_, w.label);
  return std::nullopt;
}

std::optional<Webview> AppHandle::get_webview(std::string_view label) const {
  if (!core_->window_of_webview(std::string(label))) return std::nullopt;
  return Webview(core_, std::string(label));
}

std::vector<Window> AppHandle::windows() const {
  std::lock_guard lock(core_->registry_mutex);
  std::vector<Window> out;
  for (const auto& w : core_->windows) out.emplace_back(core_, w.label);
  return out;
}

std::vector<Webview> AppHandle::webviews() const {
  std::vector<Webview> out;
  for (auto& v : core_->all_webviews()) out.emplace_back(core_, v);
  return out;
}

std::vector<Monitor> AppHandle::monitors() const {
  auto core = core_;
  return run_on_main([core] { return core->backend->monitors(); });
}

std::optional<Monitor> AppHandle::primary_monitor() const {
  auto all = monitors();
  if (all.empty()) return std::nullopt;
  return all.front();
}

void AppHandle::on_menu_event(MenuEventHandler handler) const {
  std::lock_guard lock(core_->menu_mutex);
  core_->menu_listeners.push_back(std::move(handler));
}

Result<TrayIcon> AppHandle::create_tray(TrayIconConfig config) const {
  auto core = core_;
  return run_on_main([core, config = std::move(config)]() mutable -> Result<TrayIcon> {
    if (config.id.empty()) return std::unexpected(std::string("a tray icon needs an id"));
    {
      std::lock_guard lock(core->tray_mutex);
      for (const auto& t : core->trays)
        if (t.id == config.id)
          return std::unexpected("a tray icon with id `" + config.id + "` already exists");
    }
    if (auto r = core->backend->create_tray(config); !r) return std::unexpected(r.error());
    {
      std::lock_guard lock(core->tray_mutex);
      core->trays.push_back({config.id, config.menu, config.on_tray_icon_event});
    }
    if (config.on_menu_event) AppHandle(core).on_menu_event(config.on_menu_event);
    return TrayIcon(core, config.id);
  });
}

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
  std::lock_guard lock(core_->tray_mutex);
  for (const auto& t : core_->trays)
    if (t.id == id) return TrayIcon(core_, t.id);
  return std::nullopt;
}

void AppHandle::invoke(std::string command, Payload payload, Caller caller,
                       std::function<void(InvokeResult)> answer) const {
  Responder responder(std::move(answer));
  // Only the application's own pages may reach commands; a remote page gets the refusal.
  if (!caller.own_page) {
    responder.reject(not_allowed_text(command));
    return;
  }
  std::string plugin_name;
  std::string name;
  Grant grant;
  InvokeHandler handler;
  if (command.starts_with("plugin:")) {
    auto admitted = core_->context->admit(command, caller);
    if (!admitted) {
      responder.reject(admitted.error());
      return;
    }
    grant = std::move(*admitted);
    auto split = split_plugin_command(command);
    name = split ? split->command : command;
    if (split) {
      plugin_name = split->plugin;
      for (const auto& p : core_->plugins)
        if (p.name() == plugin_name) handler = p.spec().invoke_handler;
    }
  } else {
    name = command;
    handler = core_->invoke_handler;
  }
  if (!handler) {
    responder.reject(not_found_text(name));
    return;
  }
  Invoke invoke(core_, plugin_name, name, std::move(payload), std::move(caller), std::move(grant),
                responder);
  bool handled = false;
  try {
    handled = handler(invoke);
  } catch (const std::exception& e) {
    responder.reject(std::string("command ") + name + " failed: " + e.what());
    return;
  }
  if (!handled) responder.reject(not_found_text(name));
}

// ---------------------------------------------------------------------------------- Builder

struct Builder::Impl {
  std::vector<Plugin> plugins;
  std::optional<std::string> error;
  InvokeHandler invoke_handler;
  PageLoadHandler page_load;
  WindowEventHandler window_event;
  MenuEventHandler menu_event;
  SetupHook setup;
  std::unique_ptr<Backend> backend;
  bool handle_signals = true;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin(Plugin plugin) {
  for (const auto& p : impl_->plugins) {
    if (p.name() == plugin.name() && !impl_->error)
      impl_->error = "plugin `" + plugin.name() + "` is registered twice";
  }
  impl_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::plugin(Result<Plugin> plugin) {
  if (!plugin) {
    if (!impl_->error) impl_->error = plugin.error();
    return *this;
  }
  return this->plugin(std::move(*plugin));
}

Builder& Builder::invoke_handler(InvokeHandler h) {
  impl_->invoke_handler = std::move(h);
  return *this;
}
Builder& Builder::on_page_load(PageLoadHandler h) {
  impl_->page_load = std::move(h);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler h) {
  impl_->window_event = std::move(h);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler h) {
  impl_->menu_event = std::move(h);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}
Builder& Builder::backend(std::unique_ptr<Backend> backend) {
  impl_->backend = std::move(backend);
  return *this;
}
Builder& Builder::handle_signals(bool on) {
  impl_->handle_signals = on;
  return *this;
}

Result<App> Builder::build(std::shared_ptr<const Context> context) {
  if (impl_->error) return std::unexpected(*impl_->error);
  if (!context) return std::unexpected(std::string("no application context"));
  if (!impl_->backend) return std::unexpected(std::string("no backend"));
  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  core->backend = std::move(impl_->backend);
  core->backend->attach(core.get());
  core->invoke_handler = std::move(impl_->invoke_handler);
  core->page_load_handler = std::move(impl_->page_load);
  core->window_event_handler = std::move(impl_->window_event);
  core->setup_hook = std::move(impl_->setup);
  core->handle_signals = impl_->handle_signals;
  core->main_thread = std::this_thread::get_id();
  if (impl_->menu_event) core->menu_listeners.push_back(std::move(impl_->menu_event));
  App app(core);
  // A plugin sees the plugins before it, never those after it.
  for (auto& plugin : impl_->plugins) {
    core->plugins.push_back(plugin);
    if (plugin.spec().setup) {
      auto r = plugin.spec().setup(AppHandle(core));
      if (!r)
        return std::unexpected("plugin " + plugin.name() + " failed to initialize: " + r.error());
    }
  }
  impl_->plugins.clear();
  return app;
}

// -------------------------------------------------------------------------------------- App

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

App::~App() {
  if (!core_) return;
  AppHandle h(core_);
  for (const auto& p : core_->plugins)
    if (p.spec().on_drop) p.spec().on_drop(h);
  core_->teardown();
}

AppHandle App::handle() const {
  return AppHandle(core_);
}

Result<void> App::start(RunEventHandler handler) {
  core_->main_thread = std::this_thread::get_id();
  if (handler) core_->run_handler = std::move(handler);
  if (core_->started) return {};
  core_->started = true;
  if (core_->setup_hook) {
    auto r = core_->setup_hook(*this);
    if (!r) return std::unexpected("setup hook failed: " + r.error());
  }
  if (!core_->exit_code) {
    RunEvent ready;
    ready.kind = RunEvent::Kind::ready;
    core_->deliver_run_event(ready);
  }
  return {};
}

std::size_t App::pump() {
  core_->main_thread = std::this_thread::get_id();
  return core_->drain();
}

std::optional<int> App::exit_code() const {
  return core_->exit_code;
}

namespace {

// SIGINT and SIGTERM are turned into bytes on a pipe; a watcher thread turns them into exit
// requests on the loop. The handler does nothing but write, which is async-signal-safe.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

class SignalBridge {
 public:
  explicit SignalBridge(std::shared_ptr<AppCore> core) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    installed_ = true;
    watcher_ = std::thread([core = std::move(core)] {
      char b = 0;
      while (::read(g_signal_pipe[0], &b, 1) == 1) {
        if (b == 0) break;
        core->post([core] { core->request_exit(std::nullopt); });
      }
    });
  }
  ~SignalBridge() {
    if (!installed_) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    char b = 0;
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
    watcher_.join();
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }

 private:
  bool installed_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread watcher_;
};

}  // namespace

int App::run(RunEventHandler handler) {
  std::optional<SignalBridge> signals;
  if (core_->handle_signals) signals.emplace(core_);
  auto started = start(std::move(handler));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    std::fflush(stderr);
    return 101;
  }
  if (!core_->exit_code) {
    core_->loop_running = true;
    auto core = core_;
    core_->backend->run([core] { core->drain(); });
    core_->loop_running = false;
  }
  core_->deliver_exit();
  return core_->exit_code.value_or(0);
}

// ------------------------------------------------------------------------- Window / Webview

namespace {

template <class F>
auto on_window(const std::shared_ptr<AppCore>& core, const std::string& label, F fn)
    -> std::invoke_result_t<F, Backend&> {
  using R = std::invoke_result_t<F, Backend&>;
  return AppHandle(core).run_on_main([&]() -> R {
    if (!core->has_window(label)) return std::unexpected(std::string("window not found"));
    return fn(*core->backend);
  });
}

template <class F>
auto on_webview(const std::shared_ptr<AppCore>& core, const std::string& label, F fn)
    -> std::invoke_result_t<F, Backend&> {
  using R = std::invoke_result_t<F, Backend&>;
  return AppHandle(core).run_on_main([&]() -> R {
    if (!core->window_of_webview(label)) return std::unexpected(std::string("webview not found"));
    return fn(*core->backend);
  });
}

template <class T, class G>
Result<T> query(const std::shared_ptr<AppCore>& core, const std::string& label, G get) {
  return on_window(core, label, [&](Backend& b) -> Result<T> {
    auto s = b.window_state(label);
    if (!s) return std::unexpected(s.error());
    return get(*s);
  });
}

std::optional<Monitor> monitor_for(const std::vector<Monitor>& monitors,
                                   const Backend::WindowState& s) {
  if (monitors.empty()) return std::nullopt;
  auto overlap = [&](const Monitor& m) -> long long {
    long long x0 = std::max<long long>(m.position.x, s.outer_position.x);
    long long y0 = std::max<long long>(m.position.y, s.outer_position.y);
    long long x1 =
        std::min<long long>(m.position.x + m.size.width,
                            s.outer_position.x + static_cast<long long>(s.outer_size.width));
    long long y1 =
        std::min<long long>(m.position.y + m.size.height,
                            s.outer_position.y + static_cast<long long>(s.outer_size.height));
    return (x1 > x0 && y1 > y0) ? (x1 - x0) * (y1 - y0) : 0;
  };
  const Monitor* best = nullptr;
  long long best_area = 0;
  for (const auto& m : monitors) {
    auto a = overlap(m);
    if (a > best_area) best = &m, best_area = a;
  }
  if (best) return *best;
  // Off every monitor: the nearest by centre distance.
  auto cx = s.outer_position.x + static_cast<double>(s.outer_size.width) / 2;
  auto cy = s.outer_position.y + static_cast<double>(s.outer_size.height) / 2;
  double best_d = 0;
  for (const auto& m : monitors) {
    double mx = m.position.x + m.size.width / 2.0 - cx;
    double my = m.position.y + m.size.height / 2.0 - cy;
    double d = mx * mx + my * my;
    if (!best || d < best_d) best = &m, best_d = d;
  }
  return *best;
}

}  // namespace

Window::Window(std::shared_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

AppHandle Window::app() const {
  return AppHandle(core_);
}

#define QV_WINDOW_SET(method, call)                                      \
  Result<void> Window::method const {                                    \
    return on_window(core_, label_, [&](Backend& b) { return b.call; }); \
  }

QV_WINDOW_SET(show(), set_visible(label_, true))
QV_WINDOW_SET(hide(), set_visible(label_, false))
QV_WINDOW_SET(set_focus(), set_focus(label_))
QV_WINDOW_SET(minimize(), set_minimized(label_, true))
QV_WINDOW_SET(unminimize(), set_minimized(label_, false))
QV_WINDOW_SET(maximize(), set_maximized(label_, true))
QV_WINDOW_SET(unmaximize(), set_maximized(label_, false))
QV_WINDOW_SET(set_fullscreen(bool on), set_fullscreen(label_, on))
QV_WINDOW_SET(set_title(std::string title), set_title(label_, title))
QV_WINDOW_SET(set_decorations(bool on), set_decorations(label_, on))
QV_WINDOW_SET(set_shadow(bool on), set_shadow(label_, on))
QV_WINDOW_SET(set_resizable(bool on), set_resizable(label_, on))
QV_WINDOW_SET(set_always_on_top(bool on), set_always_on_top(label_, on))
QV_WINDOW_SET(set_skip_taskbar(bool skip), set_skip_taskbar(label_, skip))
QV_WINDOW_SET(set_size(PhysicalSize size), set_inner_size(label_, size))
QV_WINDOW_SET(set_position(PhysicalPosition position), set_outer_position(label_, position))
QV_WINDOW_SET(destroy(), destroy_window(label_))
#undef QV_WINDOW_SET

Result<void> Window::close() const {
  auto core = core_;
  auto label = label_;
  return AppHandle(core).run_on_main([&]() -> Result<void> {
    if (!core->has_window(label)) return std::unexpected(std::string("window not found"));
    core->window_close_requested(label);
    return {};
  });
}

Result<bool> Window::is_visible() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.visible; });
}
Result<bool> Window::is_minimized() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.minimized; });
}
Result<bool> Window::is_maximized() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.maximized; });
}
Result<bool> Window::is_fullscreen() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.fullscreen; });
}
Result<bool> Window::is_focused() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.focused; });
}
Result<bool> Window::is_decorated() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.decorations; });
}
Result<bool> Window::is_resizable() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.resizable; });
}
Result<bool> Window::is_always_on_top() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.always_on_top; });
}
Result<std::string> Window::title() const {
  return query<std::string>(core_, label_, [](const auto& s) { return s.title; });
}
Result<double> Window::scale_factor() const {
  return query<double>(core_, label_, [](const auto& s) { return s.scale_factor; });
}
Result<PhysicalSize> Window::inner_size() const {
  return query<PhysicalSize>(core_, label_, [](const auto& s) { return s.inner_size; });
}
Result<PhysicalSize> Window::outer_size() const {
  return query<PhysicalSize>(core_, label_, [](const auto& s) { return s.outer_size; });
}
Result<PhysicalPosition> Window::inner_position() const {
  return query<PhysicalPosition>(core_, label_, [](const auto& s) { return s.inner_position; });
}
Result<PhysicalPosition> Window::outer_position() const {
  return query<PhysicalPosition>(core_, label_, [](const auto& s) { return s.outer_position; });
}

Result<void> Window::set_size(LogicalSize size) const {
  return on_window(core_, label_, [&](Backend& b) -> Result<void> {
    auto s = b.window_state(label_);
    if (!s) return std::unexpected(s.error());
    return b.set_inner_size(label_, to_physical(size, s->scale_factor));
  });
}

Result<void> Window::set_min_size(std::optional<LogicalSize> size) const {
  return on_window(core_, label_, [&](Backend& b) -> Result<void> {
    auto s = b.window_state(label_);
    if (!s) return std::unexpected(s.error());
    std::optional<PhysicalSize> p;
    if (size) p = to_physical(*size, s->scale_factor);
    return b.set_min_inner_size(label_, p);
  });
}

Result<void> Window::set_position(LogicalPosition position) const {
  return on_window(core_, label_, [&](Backend& b) -> Result<void> {
    auto s = b.window_state(label_);
    if (!s) return std::unexpected(s.error());
    return b.set_outer_position(label_, to_physical(position, s->scale_factor));
  });
}

Result<void> Window::center() const {
  return on_window(core_, label_, [&](Backend& b) -> Result<void> {
    auto s = b.window_state(label_);
    if (!s) return std::unexpected(s.error());
    auto m = monitor_for(b.monitors(), *s);
    if (!m) return std::unexpected(std::string("monitor not found"));
    PhysicalPosition p{m->position.x + (static_cast<std::int32_t>(m->size.width) -
                                        static_cast<std::int32_t>(s->outer_size.width)) /
                                           2,
                       m->position.y + (static_cast<std::int32_t>(m->size.height) -
                                        static_cast<std::int32_t>(s->outer_size.height)) /
                                           2};
    return b.set_outer_position(label_, p);
  });
}

Result<std::optional<Monitor>> Window::current_monitor() const {
  return on_window(core_, label_, [&](Backend& b) -> Result<std::optional<Monitor>> {
    auto s = b.window_state(label_);
    if (!s) return std::unexpected(s.error());
    return monitor_for(b.monitors(), *s);
  });
}

Result<std::optional<Monitor>> Window::primary_monitor() const {
  return on_window(core_, label_, [&](Backend& b) -> Result<std::optional<Monitor>> {
    auto all = b.monitors();
    if (all.empty()) return std::optional<Monitor>{};
    return std::optional<Monitor>(all.front());
  });
}

Result<std::vector<Monitor>> Window::available_monitors() const {
  return on_window(core_, label_,
                   [&](Backend& b) -> Result<std::vector<Monitor>> { return b.monitors(); });
}

Result<std::string> Window::url() const {
  return on_window(core_, label_, [&](Backend& b) { return b.webview_url(label_); });
}
Result<void> Window::navigate(std::string url) const {
  return on_window(core_, label_, [&](Backend& b) { return b.navigate(label_, url); });
}
Result<void> Window::eval(std::string script) const {
  return on_window(core_, label_, [&](Backend& b) { return b.eval(label_, script); });
}

Result<Webview> Window::add_child(WebviewConfig config) const {
  auto core = core_;
  return on_window(core_, label_, [&](Backend& b) -> Result<Webview> {
    if (!valid_label(config.label))
      return std::unexpected("invalid webview label `" + config.label + "`");
    if (core->window_of_webview(config.label))
      return std::unexpected("a webview with label `" + config.label + "` already exists");
    std::string url = config.url.kind == WebviewUrl::Kind::app
                          ? AppHandle(core).app_url(config.url.value)
                          : config.url.value;
    if (auto r = b.create_child_webview(label_, config, url); !r) return std::unexpected(r.error());
    {
      std::lock_guard lock(core->registry_mutex);
      for (auto& w : core->windows)
        if (w.label == label_) w.webviews.push_back(config.label);
    }
    return Webview(core, config.label);
  });
}

Result<std::vector<Webview>> Window::webviews() const {
  std::lock_guard lock(core_->registry_mutex);
  for (const auto& w : core_->windows) {
    if (w.label != label_) continue;
    std::vector<Webview> out;
    for (const auto& v : w.webviews) out.emplace_back(core_, v);
    return out;
  }
  return std::unexpected(std::string("window not found"));
}

Webview::Webview(std::shared_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

AppHandle Webview::app() const {
  return AppHandle(core_);
}

Result<Window> Webview::window() const {
  auto w = core_->window_of_webview(label_);
  if (!w) return std::unexpected(std::string("webview not found"));
  return Window(core_, *w);
}

Result<std::string> Webview::url() const {
  return on_webview(core_, label_, [&](Backend& b) { return b.webview_url(label_); });
}
Result<void> Webview::navigate(std::string url) const {
  return on_webview(core_, label_, [&](Backend& b) { return b.navigate(label_, url); });
}
Result<void> Webview::eval(std::string script) const {
  return on_webview(core_, label_, [&](Backend& b) { return b.eval(label_, script); });
}
Result<Bounds> Webview::bounds() const {
  return on_webview(core_, label_, [&](Backend& b) { return b.webview_bounds(label_); });
}
Result<void> Webview::set_bounds(Bounds bounds) const {
  return on_webview(core_, label_,
                    [&](Backend& b) { return b.set_webview_bounds(label_, bounds); });
}
Result<std::optional<std::string>> Webview::user_agent() const {
  return on_webview(core_, label_, [&](Backend&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>{};
  });
}
Result<void> Webview::close() const {
  auto core = core_;
  return on_webview(core_, label_, [&](Backend& b) -> Result<void> {
    if (core->has_window(label_))
      return std::unexpected(std::string("a window's own webview closes with its window"));
    if (auto r = b.close_webview(label_); !r) return r;
    std::lock_guard lock(core->registry_mutex);
    for (auto& w : core->windows) std::erase(w.webviews, label_);
    return {};
  });
}

// --------------------------------------------------------------------------------- TrayIcon

TrayIcon::TrayIcon(std::shared_ptr<AppCore> core, std::string id)
    : core_(std::move(core)), id_(std::move(id)) {}

Result<void> TrayIcon::set_menu(std::optional<Menu> menu) const {
  auto core = core_;
  return AppHandle(core).run_on_main([&]() -> Result<void> {
    if (auto r = core->backend->set_tray_menu(id_, menu); !r) return r;
    std::lock_guard lock(core->tray_mutex);
    for (auto& t : core->trays)
      if (t.id == id_) t.menu = menu;
    return {};
  });
}

Result<void> TrayIcon::set_tooltip(std::optional<std::string> tooltip) const {
  auto core = core_;
  return AppHandle(core).run_on_main([&] { return core->backend->set_tray_tooltip(id_, tooltip); });
}

Result<void> TrayIcon::set_icon(std::optional<Image> icon) const {
  auto core = core_;
  return AppHandle(core).run_on_main([&] { return core->backend->set_tray_icon(id_, icon); });
}

Result<std::optional<Menu>> TrayIcon::menu() const {
  std::lock_guard lock(core_->tray_mutex);
  for (const auto& t : core_->trays)
    if (t.id == id_) return t.menu;
  return std::unexpected("tray icon `" + id_ + "` not found");
}

}  // namespace quarvel::shell
