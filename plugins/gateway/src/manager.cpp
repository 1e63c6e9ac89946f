/*
 * Holds the agent's shared state and the entry points that change it. Each polled field is read
 * and written under its own short lock, and snapshot() gathers them one by one into the record
 * that set_status sends to the page. start() and stop() note what is wanted first, then take the
 * lifecycle lock and hand over to the locked operations. Errors and start times are written
 * separately and send no event of their own.
 */
#include "plugins/gateway/src/manager.h"

#include "plugins/gateway/src/log_lines.h"
#include "quarvel/build_settings.h"

namespace quarvel::gateway {

std::string_view status_json(GatewayStatus status) {
  switch (status) {
    case GatewayStatus::stopped:
      return "stopped";
    case GatewayStatus::starting:
      return "starting";
    case GatewayStatus::running:
      return "running";
    case GatewayStatus::error:
      return "error";
  }
  // Reached only by a value outside the enum. With no default case above, compilers can warn when
  // a new status is not handled.
  return "error";
}

std::string_view status_log(GatewayStatus status) {
  switch (status) {
    case GatewayStatus::stopped:
      return "Stopped";
    case GatewayStatus::starting:
      return "Starting";
    case GatewayStatus::running:
      return "Running";
    case GatewayStatus::error:
      return "Error";
  }
  return "Error";
}

shell::Json GatewayInfo::to_json() const {
  shell::Json out = shell::Json::object();
  out["status"] = std::string(status_json(status));
  out["port"] = port;
  // Absent values are written as null rather than left out, so the page finds the same keys in
  // every message.
  out["pid"] = pid ? shell::Json(*pid) : shell::Json(nullptr);
  out["token"] = token;
  out["uptime_secs"] = uptime_secs ? shell::Json(*uptime_secs) : shell::Json(nullptr);
  out["home_dir"] = home_dir;
  out["skills_dir"] = skills_dir;
  out["workspace_dir"] = workspace_dir;
  out["error"] = error ? shell::Json(*error) : shell::Json(nullptr);
  return out;
}

// Without a given flag the manager makes its own, so exiting() never follows a null pointer.
// `port` and `port_copy` start out equal.
GatewayManager::GatewayManager(const shell::AppHandle& app, GatewayOptions options,
                               std::shared_ptr<ExitFlag> flag)
    : app_handle(app),
      timings(options.timings),
      folders(shell::WeakAppHandle(app), std::move(options.folders)),
      token(build::kGatewayToken),
      exit_flag(flag ? std::move(flag) : std::make_shared<ExitFlag>()),
      port(options.port),
      port_copy(options.port) {
  GW_INFO(kManagerTarget, "Gateway manager initialized");
}

GatewayStatus GatewayManager::read_status() const {
  std::shared_lock lock(status_lock);
  return status;
}

std::uint16_t GatewayManager::read_port() const {
  std::shared_lock lock(port_lock);
  return port;
}

void GatewayManager::write_port(std::uint16_t next) {
  std::unique_lock lock(port_lock);
  port = next;
  // Stored while the lock is still held, so two writers cannot leave the copy with a different
  // port from the original.
  port_copy.store(next);
}

std::optional<std::string> GatewayManager::read_error() const {
  std::shared_lock lock(error_lock);
  return error;
}

// Sends no event, so write the error before calling set_status if the status event is to carry it.
void GatewayManager::write_error(std::optional<std::string> text) {
  std::unique_lock lock(error_lock);
  error = std::move(text);
}

void GatewayManager::write_started_at(std::optional<std::chrono::steady_clock::time_point> at) {
  std::unique_lock lock(started_at_lock);
  started_at = at;
}

void set_status(GatewayManager& manager, GatewayStatus next) {
  {
    std::unique_lock lock(manager.status_lock);
    // Comparing and writing under one exclusive lock means that of two callers setting the same
    // status, only one logs and emits it.
    if (manager.status == next) return;
    GW_INFO(kManagerTarget, "Gateway state changed: {} -> {}", status_log(manager.status),
            status_log(next));
    manager.status = next;
  }
  // Must stay outside the block above: snapshot() locks `status_lock` again, and a shared_mutex
  // held by the same thread would deadlock. For the same reason callers may not hold the child,
  // port, error or start-time lock.
  const GatewayInfo info = snapshot(manager);
  GW_INFO(kManagerTarget,
          "Emitting gateway status event: status={}, port={}, has_pid={}, has_error={}",
          status_log(info.status), info.port, yes_no(info.pid.has_value()),
          yes_no(info.error.has_value()));
  if (auto app = manager.app()) (void)app->emit("gateway:status-changed", info.to_json());
}

// The locks are taken in turn, never together, so the fields may come from slightly different
// moments.
GatewayInfo snapshot(const GatewayManager& manager) {
  GatewayInfo info;
  info.status = manager.read_status();
  info.port = manager.read_port();
  {
    std::lock_guard lock(manager.child_mutex);
    if (manager.child) info.pid = manager.child->id();
  }
  // Our own child's id comes first; the tracked id serves an agent adopted from an earlier run,
  // for which there is no child handle.
  if (!info.pid) {
    if (const auto tracked = manager.tracked_pid.load(); tracked != 0) info.pid = tracked;
  }
  info.error = manager.read_error();
  {
    std::shared_lock lock(manager.started_at_lock);
    if (manager.started_at) {
      const auto now = std::chrono::steady_clock::now();
      // A start time later than `now` gives 0, as a negative difference would become a huge
      // unsigned number. Part seconds are dropped: 2.9 s reads 2.
      info.uptime_secs =
          now < *manager.started_at
              ? 0
              : static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(now - *manager.started_at)
                        .count());
    }
  }
  info.token = manager.token;
  // When the layout cannot be had, the three folder texts stay empty and the rest is still
  // reported.
  if (auto layout = effective_home_layout(manager.folders)) {
    info.home_dir = lossy_text(layout->home);
    info.skills_dir = lossy_text(layout->skills);
    info.workspace_dir = lossy_text(layout->workspace);
  }
  return info;
}

void reset_restart_attempts(GatewayManager& manager) {
  const auto previous = manager.restart_attempts.exchange(0);
  if (previous != 0)
    GW_INFO(kManagerTarget, "Reset supervisor restart attempts: previous_attempts={}", previous);
}

std::expected<void, GatewayError> start(GatewayManager& manager) {
  // Set before waiting for the lock, so the wish is visible even while another operation is
  // running. The lock is not recursive: code that already holds it must call start_locked instead.
  manager.wanted.store(true);
  reset_restart_attempts(manager);
  std::lock_guard lock(manager.lifecycle);
  return start_locked(manager);
}

void stop(GatewayManager& manager) {
  // Cleared before the wait, so that during a long start the agent already counts as unwanted.
  manager.wanted.store(false);
  reset_restart_attempts(manager);
  std::lock_guard lock(manager.lifecycle);
  stop_locked(manager);
}

}  // namespace quarvel::gateway
