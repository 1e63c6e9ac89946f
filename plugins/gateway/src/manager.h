#pragma once

// Everything the gateway knows about the agent, in one shared object, so that the start task,
// the supervisor, the commands and the exit hooks cannot disagree about which process is ours.
//
// Locking: only `lifecycle` is held for long (a start includes a health wait of seconds), and
// it is the one that keeps two starts or a start and a stop apart; the supervisor merely tries
// it, so a command in progress makes it skip a tick rather than queue behind it. The fields the
// front end polls have locks of their own held for a single read or write, so a status query
// never waits for a start. The final clean-up runs when nothing may block the exit, so it only
// ever tries locks.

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

enum class GatewayStatus { stopped, starting, running, error };

// "stopped", "starting", ... as the front end reads it.
std::string_view status_json(GatewayStatus status);
// "Stopped", "Starting", ... as log lines write it.
std::string_view status_log(GatewayStatus status);

struct GatewayInfo {
  GatewayStatus status = GatewayStatus::starting;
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

// Once the exit has begun nothing may start an agent again, so the mark is never cleared. It
// lives in the application's state rather than in a global so tests can build several apps.
struct ExitFlag {
  std::atomic<bool> value{false};
  bool is_set() const { return value.load(); }
  // Sets it; answers what it held before.
  bool set() { return value.exchange(true); }
};

struct GatewayManager {
  GatewayManager(const shell::AppHandle& app, GatewayOptions options,
                 std::shared_ptr<ExitFlag> exit_flag);

  // The manager is managed state of the application, so it must not keep the application alive.
  std::optional<shell::AppHandle> app() const { return app_handle.lock(); }
  bool exiting() const { return exit_flag->is_set(); }

  // One read or one update under the member's own lock.
  GatewayStatus read_status() const;
  std::uint16_t read_port() const;
  void write_port(std::uint16_t port);
  std::optional<std::string> read_error() const;
  void write_error(std::optional<std::string> text);
  void write_started_at(std::optional<std::chrono::steady_clock::time_point> at);

  shell::WeakAppHandle app_handle;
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
  GatewayStatus status = GatewayStatus::starting;
  mutable std::shared_mutex port_lock;
  std::uint16_t port = kDefaultPort;
  // A copy of `port` that needs no lock, for the final clean-up at exit.
  std::atomic<std::uint16_t> port_copy{kDefaultPort};
  mutable std::shared_mutex error_lock;
  std::optional<std::string> error;
  mutable std::shared_mutex started_at_lock;
  std::optional<std::chrono::steady_clock::time_point> started_at;
};

// Silent when the status stays the same, so a repeated stop does not spam the page or the log.
void set_status(GatewayManager& manager, GatewayStatus next);
GatewayInfo snapshot(const GatewayManager& manager);
void reset_restart_attempts(GatewayManager& manager);

// The wrappers: mark the agent wanted (or not), reset the restart count, then run the start
// or the stop under the lifecycle lock.
[[nodiscard]] std::expected<void, GatewayError> start(GatewayManager& manager);
void stop(GatewayManager& manager);

// The operations the wrappers, the supervisor and the commands run while holding the
// lifecycle lock.
[[nodiscard]] std::expected<void, GatewayError> start_locked(GatewayManager& manager);
void stop_locked(GatewayManager& manager);

// For an agent found already healthy on our port (left by an earlier run): tracking its id is
// what lets a later stop or the supervisor deal with it. Id 0 cannot be tracked.
bool adopt_pid(GatewayManager& manager, std::uint32_t pid, std::string_view reason);
[[nodiscard]] std::expected<void, GatewayError> wait_for_port_release(const GatewayManager& manager,
                                                                      std::uint16_t port);

// Started from set-up so the agent is on its way before the page asks for it.
void early_start_task(const std::shared_ptr<GatewayManager>& manager);

// The last, synchronous clean-up at exit: never waits on a lock.
void final_cleanup(GatewayManager& manager);
void final_process_cleanup(GatewayManager& manager);

}  // namespace quarvel::gateway
