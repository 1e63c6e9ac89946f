// The cheap, copyable handle plugins and commands hold: state, events, windows, the tray and
// command invocation.
#include <algorithm>
#include <cstdio>

#include "shell/app.h"
#include "shell/app_core.h"

namespace quarvel::shell {

using detail::AppCore;

using detail::valid_label;

// The handle shares ownership of the core, so each copy keeps it alive and sees the same state.
// The methods dereference core_ without testing it, so the pointer given here must not be null.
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
bool AppHandle::post(Task fn) const {
  return core_->post(std::move(fn));
}
void AppHandle::spawn(Task task) const {
  shell::runtime().spawn(std::move(task));
}
Backend& AppHandle::backend() const {
  return *core_->backend;
}

namespace {

// Away from the loop an exit is queued, not awaited: the loop may be waiting for the caller.
void raise_exit(const std::shared_ptr<AppCore>& core, std::optional<int> code) {
  // On the loop thread the request is decided at once, inside this call. If the loop has already
  // closed, control falls through to the post below, which is refused, and so reaches the path
  // without a loop.
  if (core->on_main() && !core->closed()) return core->request_exit(code);
  // The result of post is the real test for a closed loop, since the loop can end between any
  // earlier check and the queueing. The lambda holds its own reference to the core because it may
  // run after the caller has returned.
  if (!core->post([core, code] { core->request_exit(code); })) core->exit_without_loop(code);
}

}  // namespace

void AppHandle::exit(int code) const {
  raise_exit(core_, code);
}

void AppHandle::request_exit() const {
  raise_exit(core_, std::nullopt);
}

void AppHandle::restart() const {
  // The flag is set before the request because on the loop thread request_exit runs immediately,
  // and elsewhere the loop may pick the task up before this method returns.
  core_->restart_requested = true;
  request_exit();
}

void AppHandle::missing_state(const char* type) {
  throw MissingState(std::string("state not managed for type ") + type +
                     "; manage it before reading it");
}

Result<void> AppHandle::emit(std::string_view name, const Json& payload) const {
  return detail::deliver_event(core_, EventTarget{}, name, payload, true);
}

// The label narrows only which pages are addressed: to_native is true, so native listeners of the
// name hear the event whatever the label.
Result<void> AppHandle::emit_to(std::string_view label, std::string_view name,
                                const Json& payload) const {
  return detail::deliver_event(core_, EventTarget{EventTarget::Kind::label, std::string(label)},
                               name, payload, true);
}

namespace detail {

Result<void> deliver_event(const std::shared_ptr<AppCore>& core, const EventTarget& to,
                           std::string_view name, const Json& payload, bool to_native) {
  // A refused name ends the call before any page or listener has received anything.
  if (auto checked = check_event_name(name); !checked) return checked;
  std::vector<std::string> targets;
  if (to.kind == EventTarget::Kind::any) {
    targets = core->all_webviews();
  } else if (to.kind == EventTarget::Kind::label) {
    // A label may name a window or a single web view. With a window "main" holding "main" and
    // "side", the label "main" selects both views, while "side" selects just that one. An unknown
    // label selects none, which is no error.
    std::lock_guard lock(core->registry_mutex);
    for (const auto& w : core->windows)
      for (const auto& v : w.webviews)
        if (w.label == to.label || v == to.label) targets.push_back(v);
  }
  std::string n(name);
  // The closure owns copies of the targets, name and payload, since it may run on the loop after
  // this call has returned.
  auto to_pages = [core, targets = std::move(targets), n, payload] {
    for (const auto& t : targets) core->backend->deliver_event(t, n, payload);
  };
  if (core->on_main()) {
    to_pages();
  } else {
    // The result is ignored: once the loop is closed the pages get nothing from this task, but the
    // listeners below are still served.
    core->post(std::move(to_pages));
  }
  core->page_listeners.dispatch(n, to, payload);
  if (!to_native) return {};
  // Listeners are collected under the lock and called after its release, so one may itself call
  // listen, unlisten or emit without deadlocking on listen_mutex. The shared pointers keep a
  // function alive even if it is unregistered meanwhile.
  std::vector<std::shared_ptr<EventListener>> hits;
  {
    std::lock_guard lock(core->listen_mutex);
    for (const auto& l : core->listeners)
      if (l.name == n) hits.push_back(l.fn);
    // One-time listeners leave the list under the same lock that collected them. Two concurrent
    // emits therefore cannot both pick one up, nor can an emit made from inside the listener.
    std::erase_if(core->listeners,
                  [&](const AppCore::Listener& l) { return l.once && l.name == n; });
  }
  // One failing listener must neither keep the event from the others nor escape into the
  // code that emitted it; the emitter learns of it from the result.
  Event event{n, payload};
  // Just the first failure is kept for the result. By then the pages have been served or queued,
  // so an error here does not mean the event went undelivered.
  std::optional<std::string> failure;
  for (const auto& fn : hits) {
    try {
      (*fn)(event);
    } catch (const std::exception& e) {
      if (!failure) failure = "a listener of `" + n + "` failed: " + e.what();
    } catch (...) {
      if (!failure) failure = "a listener of `" + n + "` failed";
    }
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace detail

EventId AppHandle::listen(std::string name, EventListener listener) const {
  // The atomic counter gives each registration its own id, shared between listen and once, so
  // unlisten needs nothing but the number.
  EventId id = core_->next_listener++;
  std::lock_guard lock(core_->listen_mutex);
  core_->listeners.push_back(
      {id, std::move(name), std::make_shared<EventListener>(std::move(listener)), false});
  return id;
}

// Works as listen does, but the stored flag makes deliver_event drop the entry at the first event
// of that name. Until then unlisten can still cancel it.
EventId AppHandle::once(std::string name, EventListener listener) const {
  EventId id = core_->next_listener++;
  std::lock_guard lock(core_->listen_mutex);
  core_->listeners.push_back(
      {id, std::move(name), std::make_shared<EventListener>(std::move(listener)), true});
  return id;
}

// An unknown or already removed id changes nothing. A delivery that has already collected the
// listener may still call it after this returns.
void AppHandle::unlisten(EventId id) const {
  std::lock_guard lock(core_->listen_mutex);
  std::erase_if(core_->listeners, [&](const AppCore::Listener& l) { return l.id == id; });
}

std::string AppHandle::app_url(std::string_view path) const {
  std::string p(path);
  // The path is joined to the origin with exactly one added slash where none leads: "index.html"
  // becomes "/index.html", and an empty path becomes "/".
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return core_->backend->app_origin() + p;
}

Result<Window> AppHandle::create_window(WindowConfig config) const {
  auto core = core_;
  // The checks, the backend call and the registration run as one task on the loop, where the
  // registry is changed, so no other creation can take the label in between.
  return run_on_main([core, config = std::move(config)]() mutable -> Result<Window> {
    if (!valid_label(config.label))
      return std::unexpected("invalid window label `" + config.label +
                             "`: use letters, digits, \"-\", \"/\", \":\" and \"_\"");
    if (core->has_window(config.label))
      return std::unexpected("a window with label `" + config.label + "` already exists");
    // The window's first web view takes the window's own label, so that label must be free among
    // web views as well as among windows.
    if (core->window_of_webview(config.label))
      return std::unexpected("a webview with label `" + config.label + "` already exists");
    std::string url = config.url.kind == WebviewUrl::Kind::app
                          ? AppHandle(core).app_url(config.url.value)
                          : config.url.value;
    if (!config.icon && core->context) config.icon = core->context->default_window_icon();
    // The backend goes first: if it fails, no record has been added and the label stays free.
    if (auto r = core->backend->create_window(config, url); !r) return std::unexpected(r.error());
    {
      // The lock covers just the insertion. The plugin hooks below receive a usable window and may
      // look windows up, which takes this same non-recursive mutex.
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
  // The answer is a snapshot: the window may be gone by the time the caller uses the returned
  // object, which carries the core and the label.
  if (!core_->has_window(std::string(label))) return std::nullopt;
  return Window(core_, std::string(label));
}

std::optional<Window> AppHandle::get_webview_window(std::string_view label) const {
  std::lock_guard lock(core_->registry_mutex);
  // Matches a window only if its first web view bears the same label, as create_window sets it up.
  // A label belonging to a further web view of some window gives none.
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
  try {
    return run_on_main([core] { return core->backend->monitors(); });
  } catch (const LoopEnded&) {
    return {};  // no loop, no desktop to ask
  }
}

// The first monitor in the backend's list is taken as the primary one, so this relies on the
// backend's order. None is returned when the list is empty, including after the loop has ended.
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
      // The lock is released before the backend is called. The id cannot be taken meanwhile by
      // another create_tray, because those calls also run on the loop.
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
    // The handler joins the application's common menu listeners rather than the tray's record, and
    // only after the icon has been created, so a failed creation leaves no listener behind.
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

std::vector<std::string> AppHandle::plugin_names() const {
  std::vector<std::string> out;
  for (const auto& p : core_->plugins) out.push_back(p.name());
  return out;
}

void AppHandle::invoke(const std::string& command, Payload payload, Caller caller,
                       std::function<void(InvokeResult)> answer) const {
  // The responder is made first so that each early return below can answer the caller through it.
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
  // Commands with this prefix must be admitted by the context before their handler is sought.
  // Others go to the application's own handler with an empty grant.
  if (command.starts_with("plugin:")) {
    auto admitted = core_->context->admit(command, caller);
    if (!admitted) {
      responder.reject(admitted.error());
      return;
    }
    grant = std::move(*admitted);
    auto split = split_plugin_command(command);
    // For a prefixed command that cannot be split, the whole text serves as the name and the
    // handler stays empty, so it ends in the not-found answer below.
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
  // The responder is passed as a copy, since it is needed again if the handler throws or declines.
  // The handler sees the plugin command without its prefix.
  Invoke invoke(core_, plugin_name, name, std::move(payload), std::move(caller), std::move(grant),
                responder);
  bool handled = false;
  try {
    handled = handler(invoke);
  } catch (const std::exception& e) {
    responder.reject(std::string("command ") + name + " failed: " + e.what());
    return;
  }
  // False means the handler does not know the command. After true nothing is answered here, so the
  // reply is left to the handler, which may hold the invocation's responder.
  if (!handled) responder.reject(not_found_text(name));
}

}  // namespace quarvel::shell
