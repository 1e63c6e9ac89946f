#pragma once

// Internal to the shell: the state behind every AppHandle.

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "shell/app.h"
#include "shell/page_listeners.h"

namespace quarvel::shell::detail {

struct AppCore : BackendEvents, std::enable_shared_from_this<AppCore> {
  std::shared_ptr<const Context> context;
  std::unique_ptr<Backend> backend;
  // The backend itself, behind the loop-thread check of debug and test builds: for a backend's
  // own test driver, which acts as the desktop does and is no caller of the interface.
  Backend* own_backend = nullptr;
  std::vector<Plugin> plugins;
  InvokeHandler invoke_handler;
  PageLoadHandler page_load_handler;
  WindowEventHandler window_event_handler;
  SetupHook setup_hook;
  bool handle_signals = true;

  // The event loop's queue. Closed once the loop has ended for good: nothing is queued after.
  std::mutex queue_mutex;
  std::deque<Task> queue;
  bool loop_closed = false;
  std::atomic<std::thread::id> main_thread{};

  // Menu listeners: one ordered list.
  std::mutex menu_mutex;
  std::vector<MenuEventHandler> menu_listeners;

  // Native event listeners.
  struct Listener {
    EventId id;
    std::string name;
    std::shared_ptr<EventListener> fn;
    bool once;
  };
  std::mutex listen_mutex;
  std::vector<Listener> listeners;
  std::atomic<EventId> next_listener{1};
  // Pages' listeners, registered through commands.
  PageListeners page_listeners;

  // Managed state.
  std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // Windows and web views, in creation order. Changed on the loop, read anywhere.
  struct WindowRecord {
    std::string label;
    std::vector<std::string> webviews;  // its own first
  };
  mutable std::mutex registry_mutex;
  std::vector<WindowRecord> windows;

  struct TrayRecord {
    std::string id;
    std::optional<Menu> menu;
    TrayIconEventHandler on_event;
  };
  std::mutex tray_mutex;
  std::vector<TrayRecord> trays;

  // Run state (loop thread only).
  RunEventHandler run_handler;
  bool started = false;
  bool loop_running = false;
  std::atomic<bool> ran_loop{false};  // run() drove the loop, so the process is ours to end
  bool exit_delivered = false;
  bool deciding_exit = false;
  std::optional<int> exit_code;
  std::atomic<bool> restart_requested{false};
  std::atomic<bool> torn_down{false};
  std::once_flag drop_once;

  AppHandle handle() { return AppHandle(shared_from_this()); }
  bool on_main() const { return std::this_thread::get_id() == main_thread.load(); }
  bool post(Task task);  // false, dropping the task, once the loop is closed
  std::size_t drain();
  // Refuses every later task and drops the queued ones, which answers their waiters.
  void close_loop();
  bool closed();

  bool has_window(const std::string& label) const;
  std::optional<std::string> window_of_webview(const std::string& webview) const;
  std::vector<std::string> all_webviews() const;

  void request_exit(std::optional<int> code);  // loop thread
  void finish(int code);
  void deliver_run_event(const RunEvent& event);
  void deliver_exit();
  void run_drop_hooks();  // once, whoever asks first; a second caller waits for the first
  // An exit request the loop can no longer take: logged; after run() the drop hooks run and
  // the process ends with the code.
  void exit_without_loop(std::optional<int> code);
  void teardown();

  // BackendEvents
  void window_close_requested(const std::string& window) override;
  void window_event(const std::string& window, WindowEvent event) override;
  void page_load(const std::string& webview, PageLoadEvent event) override;
  void menu_event(const std::string& item_id) override;
  void tray_event(TrayIconEvent event) override;
  void invoke_from_page(const std::string& webview, std::string command, Payload payload,
                        std::function<void(InvokeResult)> answer) override;
  std::optional<Asset> app_asset(const std::string& path) override;
  AssetProtocolResponse asset_protocol_request(const std::string& url,
                                               const std::string& caller_origin) override;
  std::vector<std::string> init_scripts() override;
  SuppressedDefaults suppressed_defaults() override;
  void defer(std::move_only_function<void()> task) override;
};

// Window, web view and event names: letters, digits and - / : _ only.
bool valid_label(std::string_view label);

// Hands an event to the pages `to` names, to the pages' listeners that hear it and, when
// `to_native`, to every native listener of its name.
[[nodiscard]] Result<void> deliver_event(const std::shared_ptr<AppCore>& core,
                                         const EventTarget& to, std::string_view name,
                                         const Json& payload, bool to_native);

}  // namespace quarvel::shell::detail
