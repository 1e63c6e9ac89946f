#pragma once

// Path watching: a watch per key, whose file-system notifications are gathered over a quiet
// window (the debounce) and sent as one "watched-path-changed" event with the sorted, distinct
// paths that changed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/path_watcher.h"
#include "plugins/misc/src/events.h"
#include "plugins/misc/src/lib.h"
#include "shell/runtime.h"

namespace quarvel::misc {

// The caller's path, trimmed and without its trailing separators; the table's key.
std::string watch_key(std::string_view path);

// The distinct paths of one notification as texts; the key itself when it names none.
std::set<std::string> collect_changed_paths(const std::string& key,
                                            const platform::WatchNotification& notification);

// The debounce actually used: 800 ms by default, at least 100 ms.
std::chrono::milliseconds watch_debounce(std::optional<std::uint64_t> debounce_ms);

// What a watch needs from its surroundings.
struct WatchEnv {
  std::function<void(shell::Task)> spawn;  // starts the debounce task
  std::function<shell::Result<void>(const WatchedPathChanged&)> emit;
  std::function<std::expected<std::unique_ptr<platform::PathWatcher>, std::string>(
      platform::WatchCallback)>
      create_watcher = platform::create_path_watcher;
  // A window that keeps being extended still ends this long after its first notification
  // (or after one debounce, when that is longer).
  std::chrono::milliseconds max_window{5000};
};

WatchEnv app_watch_env(const shell::AppHandle& app);

[[nodiscard]] std::expected<void, std::string> watch_path_changes(
    WatchState& state, std::string_view path, std::optional<std::uint64_t> debounce_ms,
    const WatchEnv& env);
[[nodiscard]] std::expected<void, std::string> unwatch_path_changes(WatchState& state,
                                                                    std::string_view path);

}  // namespace quarvel::misc
