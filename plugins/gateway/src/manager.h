#pragma once

// The gateway's record of the local agent runtime: its port, the process it answers for, its
// status, its last error and since when it runs. Every gateway operation works on one
// GatewayManager, shared by the start task, the supervisor, the commands and the exit hooks.
//
// Locks: `lifecycle` is held for a whole start, stop, restart or workspace command (the
// supervisor only tries it); each of status, port, error and started_at has its own
// reader-writer lock held for one read or one update; the child slot's mutex is held only to
// read or replace the handle. The final clean-up only tries these locks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "plugins/gateway/src/error.h"
#include "plugins/gateway/src/paths.h"
#include "shell/app.h"

namespace quarvel::gateway {

using std::chrono::milliseconds;

inline constexpr std::uint16_t kDefaultPort = 51834;

enum class GatewayStatus { Stopped, Starting, Running, Error };

// "stopped", "starting", ... as the front end reads it.
std::string_view status_json(GatewayStatus status);
// "Stopped", "Starting", ... as log lines write it.
std::string_view status_log(GatewayStatus status);

struct GatewayInfo {
  GatewayStatus status = GatewayStatus::Starting;
  std::uint16_t port = kDefaultPort;
  std::optional<std::uint32_t> pid;
  std::string token;
  std::optional<std::uint64_t> uptime_secs;
  std::string home_dir;
  std::string skills_dir;
  std::string workspace_dir;
  std::optional<std::string> error;

  shell::Json to_json() const;
};

// Every wait and time-out of the gateway; tests shrink them.
struct GatewayTimings {
  milliseconds health_timeout{500};
  int health_attempts = 80;
  milliseconds health_interval{100};
  int port_probes = 3;
  milliseconds port_probe_interval{100};
  milliseconds port_release_timeout{5000};
  milliseconds port_release_poll{100};
  milliseconds exit_request_timeout{500};
  milliseconds final_connect_timeout{150};
  milliseconds final_write_timeout{150};
  milliseconds final_read_timeout{100};
  milliseconds supervisor_tick{1000};
  milliseconds shutdown_watchdog{5000};
};

struct GatewayOptions {
  GatewayTimings timings;
  std::uint16_t port = kDefaultPort;
  FolderOverrides folders;
};

// The process-wide exit-in-progress mark: false at start, set once, never cleared. One
// application runs per process, so the plugin keeps it with the application's state.
struct ExitFlag {
  std::atomic<bool> value{false};
  bool is_set() const { return value.load(); }
  // Sets it; answers what it held before.
  bool set() { return value.exchange(true); }
};

struct GatewayManager {
  GatewayManager(const shell::AppHandle& app, GatewayOptions options,
                 std::shared_ptr<ExitFlag> exit_flag);

  std::optional<shell::AppHandle> app() const;
  bool exiting() const { return exit_flag->is_set(); }

  // One read or one update under the member's own lock.
  GatewayStatus read_status() const;
  std::uint16_t read_port() const;
  void write_port(std::uint16_t port);
  std::optional<std::string> read_error() const;
  void write_error(std::optional<std::string> text);
  void write_started_at(std::optional<std::chrono::steady_clock::time_point> at);

  std::weak_ptr<shell::detail::AppCore> app_core;
  const GatewayTimings timings;
  const GatewayFolders folders;
  const std::string token;
  const std::shared_ptr<ExitFlag> exit_flag;

  std::mutex lifecycle;

  mutable std::mutex child_mutex;
  std::optional<platform::ChildProcess> child;

  std::atomic<std::uint32_t> tracked_pid{0};
  std::atomic<std::uint32_t> restart_attempts{0};
  std::atomic<bool> wanted{false};
  std::atomic<bool> adopted_warning_logged{false};

  mutable std::shared_mutex status_lock;
  GatewayStatus status = GatewayStatus::Starting;
  mutable std::shared_mutex port_lock;
  std::uint16_t port = kDefaultPort;
  // A copy of `port` that needs no lock, for the final clean-up at exit.
  std::atomic<std::uint16_t> port_copy{kDefaultPort};
  mutable std::shared_mutex error_lock;
  std::optional<std::string> error;
  mutable std::shared_mutex started_at_lock;
  std::optional<std::chrono::steady_clock::time_point> started_at;
};

// Logs and emits "gateway:status-changed" when the status changes; nothing when it does not.
void set_status(GatewayManager& manager, GatewayStatus next);
GatewayInfo snapshot(const GatewayManager& manager);
void reset_restart_attempts(GatewayManager& manager);

// The wrappers: mark the agent wanted (or not), reset the restart count, then run the start
// or the stop under the lifecycle lock.
std::expected<void, GatewayError> start(GatewayManager& manager);
void stop(GatewayManager& manager);

// The operations the wrappers, the supervisor and the commands run while holding the
// lifecycle lock.
std::expected<void, GatewayError> start_locked(GatewayManager& manager);
void stop_locked(GatewayManager& manager);

// Makes the gateway answer for a healthy agent it did not launch; false for id 0.
bool adopt_pid(GatewayManager& manager, std::uint32_t pid, std::string_view reason);
std::expected<void, GatewayError> wait_for_port_release(const GatewayManager& manager,
                                                        std::uint16_t port);

// The early start at every launch of the application.
void early_start_task(const std::shared_ptr<GatewayManager>& manager);

// The last, synchronous clean-up at exit: never waits on a lock.
void final_cleanup(GatewayManager& manager);
void final_process_cleanup(GatewayManager& manager);

}  // namespace quarvel::gateway
