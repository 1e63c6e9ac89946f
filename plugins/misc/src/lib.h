#pragma once

// The misc plugin: utility commands for the front end (files, folders, archives, the string
// cipher, system facts, ...). It hands the shell two state objects, the table of path watches
// and the keep-awake slot, and records its one typed event.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/opener.h"
#include "platform/power_request.h"
#include "shell/app.h"

namespace quarvel::misc {

// One running watch. Dropping the entry drops the watcher, which ends the watch.
struct PathWatch {
  std::shared_ptr<void> watcher;
  // Cancels the watch's debounce task, so an open window ends without an event.
  std::function<void()> abort_task;
};

// The running path watches, by watch key. Only the two watch commands touch it.
struct WatchState {
  std::mutex mutex;
  std::unordered_map<std::string, PathWatch> watches;
};

// A held system-required power request.
struct PowerRequest {
  std::uintptr_t handle = 0;
  // Gives the request back to the system; answers whether that worked.
  std::function<bool()> clear;
};

// The keep-awake slot: empty means no power request is held.
struct PowerSleepState {
  std::mutex mutex;
  std::optional<PowerRequest> held;
};

// What the commands reach outside the file system. The shell manages none by default and the
// commands then use the desktop's own opener and the build's reachability probe; managing one
// (tests do) replaces them.
struct MiscServices {
  std::shared_ptr<const platform::Opener> opener;           // null: the desktop's opener
  std::function<bool()> online_probe;                       // empty: the build's probe
  std::shared_ptr<platform::PowerRequests> power_requests;  // null: the system's
};

// Builds the plugin: its name, command handler and set-up step. Logs nothing, touches no disk.
[[nodiscard]] shell::Result<shell::Plugin> misc_plugin_init();

// Records the typed event and manages an empty WatchState and an empty PowerSleepState.
[[nodiscard]] shell::Result<void> misc_plugin_setup(const shell::AppHandle& app);

// Called once at the final exit: clears a power request still held. Reports nothing.
void release_power_request_on_exit(const shell::AppHandle& app);

}  // namespace quarvel::misc
