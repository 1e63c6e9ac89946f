#pragma once

// The application: a Builder collects plugins and handlers, build() initialises the plugins in
// registration order and gives the App, and App::run drives the event loop. AppHandle is the
// cheap, copyable, thread-safe reference every plugin and handler holds.

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "shell/backend.h"
#include "shell/context.h"
#include "shell/ipc.h"
#include "shell/json.h"
#include "shell/menu.h"
#include "shell/paths.h"
#include "shell/plugin.h"
#include "shell/runtime.h"
#include "shell/types.h"
#include "shell/window.h"

namespace quarvel::shell {

class App;
class AppHandle;

using SetupHook = std::function<Result<void>(App&)>;
using PageLoadHandler = std::function<void(const Webview&, const PageLoadEvent&)>;
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;
using EventListener = std::function<void(const Event&)>;

// The tray icon, found again by its id.
class TrayIcon {
 public:
  TrayIcon(std::shared_ptr<detail::AppCore> core, std::string id);
  const std::string& id() const { return id_; }
  [[nodiscard]] Result<void> set_menu(std::optional<Menu> menu) const;
  [[nodiscard]] Result<void> set_tooltip(std::optional<std::string> tooltip) const;
  [[nodiscard]] Result<void> set_icon(std::optional<Image> icon) const;
  [[nodiscard]] Result<void> set_title(std::optional<std::string> title) const;
  [[nodiscard]] Result<void> set_visible(bool visible) const;
  // The folder the icon's picture files go to; none: a private temporary folder.
  [[nodiscard]] Result<void> set_temp_dir(std::optional<std::string> folder) const;
  [[nodiscard]] Result<void> set_menu_on_left_click(bool on) const;
  [[nodiscard]] Result<std::optional<Menu>> menu() const;

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string id_;
};

namespace detail {
struct AppCore;
std::shared_ptr<void> state_get(AppCore& core, std::type_index type);
bool state_put(AppCore& core, std::type_index type, std::shared_ptr<void> value);
}  // namespace detail

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core);

  const Context& context() const;
  const AppConfig& config() const;
  PathResolver path() const;
  Runtime& runtime() const;  // the runtime handed to the shell

  // Event loop. run_on_main runs `fn` on the event loop and returns its result; on the loop's
  // own thread it runs at once. Away from it, the call waits until the loop runs the task.
  // Once the loop has ended for good (run() returned or the App is gone), nothing is queued
  // any more: a Result answers kLoopEnded as its error, any other result type throws
  // LoopEnded, and a task still waiting in the queue at that moment is answered the same way.
  static constexpr const char* kLoopEnded = "the event loop has ended";
  class LoopEnded : public std::runtime_error {
   public:
    LoopEnded() : std::runtime_error(kLoopEnded) {}
  };
  bool on_main_thread() const;
  // False, dropping `fn`, once the loop has ended.
  bool post(Task fn) const;
  template <class F>
  auto run_on_main(F fn) const -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return fn();
    // The task holds the only promise: dropping it unrun breaks the promise, which wakes us.
    auto [task, future] = make_job(std::move(fn));
    const bool queued = post(std::move(task));
    if (queued) {
      try {
        return future.get();
      } catch (const std::future_error&) {
        // The task was dropped unrun: the loop ended while it waited.
      }
    }
    if constexpr (is_result<R>::value) {
      return std::unexpected(std::string(kLoopEnded));
    } else {
      throw LoopEnded();
    }
  }

  // Tasks on the runtime.
  void spawn(Task task) const;

  // Exit. exit(code) raises an exit request carrying the code; request_exit() one without
  // a code, as the shell does itself when the last window is gone or on SIGINT/SIGTERM.
  // A run-event handler may prevent either. A request that can no longer reach the loop
  // because it has ended is logged as an error; after run() the shell then runs the plugins'
  // drop hooks (once per application) and ends the process with the code (0 without one).
  // An App driven by start()/pump() and dropped only logs it.
  void exit(int code) const;
  void request_exit() const;
  // An exit request without a code that, once an exit goes through, asks the program to start
  // again (App::restart_requested); the program does that after the application is dropped.
  void restart() const;

  // Events. emit goes to every page and every native listener; emit_to to the pages of the
  // windows or web views with that label, and to every native listener. Native listeners run
  // on the emitting thread, in registration order. Names: ASCII letters, digits, "-", "/",
  // ":" and "_".
  [[nodiscard]] Result<void> emit(std::string_view name, const Json& payload) const;
  [[nodiscard]] Result<void> emit_to(std::string_view label, std::string_view name,
                                     const Json& payload) const;
  EventId listen(std::string name, EventListener listener) const;
  EventId once(std::string name, EventListener listener) const;
  void unlisten(EventId id) const;

  // Managed state: one value per type; the first manage wins.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return detail::state_put(*core_, typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T, class... A>
  bool manage_new(A&&... args) const {
    return manage<T>(std::make_shared<T>(std::forward<A>(args)...));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(detail::state_get(*core_, typeid(T)));
  }
  // A wiring fault: state<T>() asked for a type nobody managed. Inside a command it becomes the
  // command's error answer; anywhere else nothing catches it and the process ends.
  class MissingState : public std::logic_error {
   public:
    using std::logic_error::logic_error;
  };
  template <class T>
  T& state() const {
    auto p = try_state<T>();
    if (!p) missing_state(typeid(T).name());
    return *p;
  }

  // Windows and web views.
  [[nodiscard]] Result<Window> create_window(WindowConfig config) const;
  std::optional<Window> get_window(std::string_view label) const;
  // The window whose own web view carries the same label.
  std::optional<Window> get_webview_window(std::string_view label) const;
  std::optional<Webview> get_webview(std::string_view label) const;
  std::vector<Window> windows() const;
  std::vector<Webview> webviews() const;
  std::vector<Monitor> monitors() const;
  std::optional<Monitor> primary_monitor() const;
  // The full URL of an application page: app origin + path.
  std::string app_url(std::string_view path) const;

  // Menus and the tray. The menu listener list is one ordered list: the builder's handler
  // first, then every handler added here or by a tray icon, each called for every menu event.
  void on_menu_event(MenuEventHandler handler) const;
  [[nodiscard]] Result<TrayIcon> create_tray(TrayIconConfig config) const;
  std::optional<TrayIcon> tray_by_id(std::string_view id) const;
  // Takes the icon off the desktop and forgets it.
  [[nodiscard]] Result<void> remove_tray(std::string_view id) const;

  // The names of the plugins, in registration order: the shell's own first, then the
  // application's.
  std::vector<std::string> plugin_names() const;

  // IPC as the backend reaches it: admission, routing, the answer through `answer`.
  void invoke(const std::string& command, Payload payload, Caller caller,
              std::function<void(InvokeResult)> answer) const;

  // The backend, for the test driver of a backend (never for application code).
  Backend& backend() const;
  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  template <class R>
  struct is_result : std::false_type {};
  template <class T>
  struct is_result<Result<T>> : std::true_type {};
  [[noreturn]] static void missing_state(const char* type);
  std::shared_ptr<detail::AppCore> core_;
};

// A reference to the application that does not keep it alive. Anything the application owns
// itself (managed state, listeners, timers it schedules) holds this instead of an AppHandle,
// which would make a cycle and keep the application from ever being freed.
class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  explicit WeakAppHandle(const AppHandle& app) : core_(app.core()) {}

  // None once the application is gone.
  std::optional<AppHandle> lock() const {
    if (auto core = core_.lock()) return AppHandle(std::move(core));
    return std::nullopt;
  }

 private:
  std::weak_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  // Registration order is initialisation order. A name registered twice fails build().
  Builder& plugin(Plugin plugin);
  Builder& plugin(Result<Plugin> plugin);  // a rejected definition fails build()
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_page_load(PageLoadHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_menu_event(MenuEventHandler handler);  // the first menu listener
  Builder& setup(SetupHook hook);
  Builder& backend(std::unique_ptr<Backend> backend);
  // SIGINT and SIGTERM become exit requests without a code while run() runs (default on).
  Builder& handle_signals(bool on);

  // Initialises every plugin in order; the first failure is the result.
  [[nodiscard]] Result<App> build(std::shared_ptr<const Context> context);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();  // runs the plugins' drop hooks

  AppHandle handle() const;

  // Runs the loop on this thread until an exit goes through; returns the exit code. The set-up
  // hook runs once first, then the handler receives Ready. A failing set-up hook writes one line
  // to standard error and ends the run with 101.
  int run(RunEventHandler handler);

  // Step-wise driving for tests: start() runs the set-up hook and Ready, pump() runs what is
  // queued for the loop on this thread. exit_code() is set once an exit went through.
  [[nodiscard]] Result<void> start(RunEventHandler handler = {});
  std::size_t pump();
  std::optional<int> exit_code() const;
  // Whether AppHandle::restart asked for a new run once this one has ended.
  bool restart_requested() const;

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::AppCore> core);
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace quarvel::shell
