// The misc commands on the desktop session: the clipboard's file list, watching paths for
// changes, and keeping the system awake.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/misc/src/clipboard.h"
#include "plugins/misc/src/command_routes.h"
#include "plugins/misc/src/lib.h"
#include "plugins/misc/src/power_sleep.h"
#include "plugins/misc/src/watch.h"

namespace quarvel::misc::routing {

namespace {

// A MiscServices state with its own power_requests takes precedence over the platform's
// implementation, which is used when either the state or its member is absent.
std::shared_ptr<platform::PowerRequests> power_requests_of(const AppHandle& app) {
  if (auto services = app.try_state<MiscServices>(); services && services->power_requests)
    return services->power_requests;
  // The aliasing constructor with an empty owner gives a pointer that is not null but owns
  // nothing: releasing the last copy deletes nothing. The object behind native_power_requests()
  // must therefore outlive every copy.
  return std::shared_ptr<platform::PowerRequests>(std::shared_ptr<void>(),
                                                  &platform::native_power_requests());
}

void cmd_read_clipboard_file_paths(Invoke& invoke) {
  start_task(invoke,
             [](const AppHandle& app) -> Answer { return Json(read_clipboard_file_paths(app)); });
}

void cmd_watch_path_changes(Invoke& invoke) {
  // Each Req or Opt is decoded in this order and handed to the body in the same position, so the
  // lambda's parameters must keep matching the list below it.
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& path, std::optional<std::uint64_t> debounce_ms) {
        return answer_of(
            watch_path_changes(app.state<WatchState>(), path, debounce_ms, app_watch_env(app)));
      },
      Req<std::string>{"path"}, Opt<std::uint64_t>{"debounceMs"});
}

void cmd_unwatch_path_changes(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& path) {
        return answer_of(unwatch_path_changes(app.state<WatchState>(), path));
      },
      Req<std::string>{"path"});
}

// Answered here, on the delivering thread: requests are served one after the other.
void cmd_set_prevent_system_sleep(Invoke& invoke) {
  // run_command finishes before the handler returns, whereas start_task would only queue the work.
  // Two quick calls, true and then false, thus take effect in that order; as separate tasks they
  // could overtake each other.
  run_command(
      invoke,
      [](const AppHandle& app, bool enabled) {
        return answer_of(set_prevent_system_sleep(app.state<PowerSleepState>(), enabled,
                                                  power_requests_of(app)));
      },
      Req<bool>{"enabled"});
}

}  // namespace

// The name in each description is what the dispatcher compares with the invoked command, so it
// must stay beside its own handler. The synchronous() mark only changes the description; it has to
// agree with the handler's use of run_command.
std::vector<Route> desktop_routes() {
  return {
      {command("read_clipboard_file_paths", {}, "string[]",
               " The file paths of the clipboard's file list."),
       cmd_read_clipboard_file_paths},
      {command("watch_path_changes", {{"path", "string"}, {"debounce_ms", "u64 | null", true}},
               "null",
               " Watches a file or folder. Notifications are gathered over a quiet "
               "window, so bulk writes do not flood the front end with events."),
       cmd_watch_path_changes},
      {command("unwatch_path_changes", {{"path", "string"}}, "null",
               " Stops a watch. May be called repeatedly: a missing watch is a "
               "success, an existing one is dropped together with its watcher."),
       cmd_unwatch_path_changes},
      {synchronous(command("set_prevent_system_sleep", {{"enabled", "boolean"}}, "null")),
       cmd_set_prevent_system_sleep},
  };
}

}  // namespace quarvel::misc::routing
