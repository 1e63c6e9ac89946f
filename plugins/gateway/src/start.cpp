#include <thread>

#include "platform/process.h"
#include "plugins/gateway/src/health.h"
#include "plugins/gateway/src/launch.h"
#include "plugins/gateway/src/log_lines.h"
#include "plugins/gateway/src/manager.h"
#include "plugins/gateway/src/process.h"

namespace quarvel::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// Records a failed start: its text as the error, and the Error status.
[[nodiscard]] std::expected<void, GatewayError> fail_with_error(GatewayManager& manager,
                                                                GatewayError error) {
  manager.write_error(error.to_string());
  set_status(manager, GatewayStatus::error);
  return std::unexpected(std::move(error));
}

void mark_running(GatewayManager& manager) {
  manager.write_started_at(Clock::now());
  manager.write_error(std::nullopt);
  set_status(manager, GatewayStatus::running);
  reset_restart_attempts(manager);
}

[[nodiscard]] std::expected<void, GatewayError> wait_for_health(GatewayManager& manager,
                                                                std::uint16_t port) {
  const auto& t = manager.timings;
  for (int attempt = 1; attempt <= t.health_attempts; ++attempt) {
    if (manager.exiting())
      return std::unexpected(
          GatewayError::agent("Agent startup cancelled because app exit is in progress"));
    if (auto health = probe_health(port, t.health_timeout)) {
      GW_INFO(kManagerTarget,
              "Agent health endpoint is ready: attempt={}, service={}, pid={}, ppid={}", attempt,
              opt(health->service), opt(health->named_pid()), opt(health->named_ppid()));
      return {};
    }
    auto poll = poll_managed_child(manager, "waiting for the health endpoint");
    if (poll.kind == ChildPoll::Kind::exited) return std::unexpected(*poll.error);
    std::this_thread::sleep_for(t.health_interval);
  }
  return std::unexpected(GatewayError::agent("Agent did not respond to /health"));
}

[[nodiscard]] std::expected<void, GatewayError> launch_and_wait(GatewayManager& manager,
                                                                std::uint16_t port) {
  const auto launched_at = Clock::now();
  GW_INFO(kManagerTarget, "Launching agent process: port={}", port);
  if (auto launched = launch_agent(manager, port); !launched) {
    GW_ERROR(kManagerTarget, "Failed to launch agent process: port={}, elapsed_ms={}, error={}",
             port, elapsed_ms(launched_at), launched.error().to_string());
    return fail_with_error(manager, launched.error());
  }
  auto healthy = wait_for_health(manager, port);
  if (healthy) {
    mark_running(manager);
    GW_INFO(kManagerTarget, "Agent started successfully: port={}, startup_elapsed_ms={}", port,
            elapsed_ms(launched_at));
    return {};
  }
  if (manager.exiting()) {
    GW_INFO(kManagerTarget, "Agent startup was interrupted by app exit: port={}, elapsed_ms={}",
            port, elapsed_ms(launched_at));
    return healthy;
  }
  // The agent is left running: the supervisor decides what to do with it.
  GW_ERROR(kManagerTarget, "Agent did not become healthy in time: port={}, elapsed_ms={}, error={}",
           port, elapsed_ms(launched_at), healthy.error().to_string());
  return fail_with_error(manager, healthy.error());
}

}  // namespace

std::expected<void, GatewayError> start_locked(GatewayManager& manager) {
  const GatewayStatus previous = manager.read_status();
  if (previous == GatewayStatus::running) {
    GW_INFO(kManagerTarget, "Start skipped because agent is already running");
    return {};
  }
  if (manager.exiting()) {
    GW_INFO(kManagerTarget, "Start skipped because app exit is already in progress");
    return {};
  }
  manager.write_error(std::nullopt);
  set_status(manager, GatewayStatus::starting);

  auto chosen = resolve_startup_port(manager);
  if (!chosen) {
    GW_ERROR(kManagerTarget, "Failed to resolve an agent startup port: error={}",
             chosen.error().to_string());
    return fail_with_error(manager, chosen.error());
  }
  const std::uint16_t port = *chosen;
  GW_INFO(kManagerTarget, "Starting agent: port={}, current_status={}", port, status_log(previous));

  auto health = probe_health(port, manager.timings.health_timeout);
  if (!health) return launch_and_wait(manager, port);
  if (held_by_other_user(port, health)) {
    // Taken by another user's agent since the port was chosen: neither reused nor replaced.
    return fail_with_error(manager, GatewayError::agent("Agent port " + std::to_string(port) +
                                                        " was taken by another user's process"));
  }

  const std::uint32_t own_pid = platform::current_process_id();
  std::optional<std::uint32_t> adopted;
  if (auto pid = health->named_pid()) {
    if (health->named_ppid() == own_pid) {
      adopt_pid(manager, *pid, "startup-health");
      adopted = *pid;
    } else {
      adopt_pid(manager, *pid, "startup-inherited-runtime");
      GW_WARN(kManagerTarget,
              "Replacing inherited agent runtime before startup: port={}, runtime_pid={}, "
              "runtime_ppid={}, desktop_pid={}",
              port, *pid, opt(health->named_ppid()), own_pid);
      stop_locked(manager);
      if (auto released = wait_for_port_release(manager, port); !released) {
        // Left as Stopped nothing would ever retry; record it as a failed start instead.
        return fail_with_error(manager, released.error());
      }
      set_status(manager, GatewayStatus::starting);
      return launch_and_wait(manager, port);
    }
  }
  GW_INFO(kManagerTarget,
          "Reusing healthy agent already listening on port: port={}, service={}, ppid={}, "
          "adopted_pid={}",
          port, opt(health->service), opt(health->named_ppid()), opt(adopted));
  mark_running(manager);
  return {};
}

bool adopt_pid(GatewayManager& manager, std::uint32_t pid, std::string_view reason) {
  if (pid == 0) return false;
  if (platform::process_is_own_user(pid) == false) {
    GW_WARN(kProcessTarget, "Refusing to adopt another user's process: reason={}, pid={}", reason,
            pid);
    return false;
  }
  const std::uint32_t previous = manager.tracked_pid.exchange(pid);
  if (previous == pid) return true;
  GW_INFO(kProcessTarget,
          "Adopted healthy agent process for lifecycle cleanup: reason={}, previous_pid={}, pid={}",
          reason, previous, pid);
  return true;
}

std::expected<void, GatewayError> wait_for_port_release(const GatewayManager& manager,
                                                        std::uint16_t port) {
  const auto started = Clock::now();
  for (;;) {
    if (is_port_free(port)) {
      GW_INFO(kManagerTarget, "Agent port released before restart: port={}, elapsed_ms={}", port,
              elapsed_ms(started));
      return {};
    }
    if (Clock::now() - started >= manager.timings.port_release_timeout)
      return std::unexpected(GatewayError::agent("Agent process did not release port " +
                                                 std::to_string(port) + " after restart request"));
    std::this_thread::sleep_for(manager.timings.port_release_poll);
  }
}

void early_start_task(const std::shared_ptr<GatewayManager>& manager) {
  GW_INFO(kLibTarget, "Early agent startup task started");
  auto started = start(*manager);
  if (started) return;
  if (manager->exiting()) {
    GW_INFO(kLibTarget, "Early agent startup ended while app exit is in progress: {}",
            started.error().to_string());
  } else {
    GW_WARN(kLibTarget, "Early agent startup failed: {}", started.error().to_string());
  }
}

}  // namespace quarvel::gateway
