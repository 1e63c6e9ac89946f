/*
 * Looks at a wanted agent again and again and decides whether to leave it alone, adopt it or
 * restart it. A tick weighs three sources in order: the managed child's state, the health answer
 * on the port, then the tracked process. The attempt counter and the wanted flag live in the
 * manager. Failed starts count up until the limit clears the flag, while a healthy look or a
 * successful start sets the count back.
 */
#include "plugins/gateway/src/supervisor.h"

#include "plugins/gateway/src/health.h"
#include "plugins/gateway/src/log_lines.h"
#include "plugins/gateway/src/process.h"

namespace quarvel::gateway {

namespace {

// Starts allowed in a row without success: a count of 9 still allows attempt 10, while a count of
// 10 gives attempt 11, which ends the restarts.
constexpr std::uint32_t kRestartLimit = 10;

void restart(GatewayManager& manager, std::uint16_t port, const std::string& reason) {
  // Claimed by compare-and-swap, so a command's reset between the read and the store is never
  // overwritten with a stale count.
  std::uint32_t current = manager.restart_attempts.load();
  std::uint32_t attempt = 0;
  for (;;) {
    attempt = current + 1;
    if (attempt > kRestartLimit) {
      const std::string text = fmt::format(
          "Agent stopped unexpectedly and automatic restart attempts were exhausted ({}/{})",
          kRestartLimit, kRestartLimit);
      // Status Error alone does not end the retries; clearing wanted does, since the timer looks
      // at the agent only while it is set.
      manager.wanted.store(false);
      manager.write_started_at(std::nullopt);
      manager.write_error(text);
      GW_ERROR(kManagerTarget, "{}", text);
      set_status(manager, GatewayStatus::error);
      return;
    }
    // A failed exchange reloads current, so the attempt and the limit check are worked out afresh:
    // if 3 was read and a reset stored 0, the next round claims 1 instead of 4.
    if (manager.restart_attempts.compare_exchange_weak(current, attempt)) break;
  }
  manager.write_started_at(std::nullopt);
  manager.write_error(reason);
  GW_WARN(kManagerTarget,
          "Supervisor restarting agent: attempt={}/{}, port={}, reason={}, tracked_pid={}", attempt,
          kRestartLimit, port, reason, opt(current_agent_pid(manager)));
  release_managed_child(manager, "supervisor-restart-before-start");
  set_status(manager, GatewayStatus::starting);
  auto started = start_locked(manager);
  if (started) {
    GW_INFO(kManagerTarget, "Supervisor restarted agent successfully: attempt={}/{}", attempt,
            kRestartLimit);
    reset_restart_attempts(manager);
    return;
  }
  // Nothing here clears wanted, so a later tick can try again and claim the next number.
  manager.write_error(started.error().to_string());
  GW_WARN(kManagerTarget, "Supervisor restart attempt failed: attempt={}/{}, error={}", attempt,
          kRestartLimit, started.error().to_string());
  set_status(manager, GatewayStatus::error);
}

// A wanted agent that answers healthy while the status says Error became healthy after its
// start gave up: report it running instead of leaving the error on screen.
void recover_if_errored(GatewayManager& manager) {
  if (manager.read_status() != GatewayStatus::error) return;
  manager.write_started_at(std::chrono::steady_clock::now());
  manager.write_error(std::nullopt);
  set_status(manager, GatewayStatus::running);
}

}  // namespace

void supervisor_tick(GatewayManager& manager) {
  // Held until the tick returns, restart included. A tick does not wait for a running operation;
  // the next timer looks again.
  std::unique_lock lifecycle(manager.lifecycle, std::try_to_lock);
  if (!lifecycle.owns_lock()) {
    GW_DEBUG(kManagerTarget,
             "Supervisor skipped because a gateway lifecycle operation is in progress");
    return;
  }
  const GatewayStatus status = manager.read_status();
  if (status == GatewayStatus::stopped) return;
  const std::uint16_t port = manager.read_port();
  const ChildPoll poll = poll_managed_child(manager, "background agent supervisor");
  auto health = probe_health(port, manager.timings.health_timeout);
  // Another user's agent on our port answers healthy, but it is not ours: as if none answered.
  if (health && held_by_other_user(port, health)) health.reset();

  // An exit outranks the health answer: the managed child is gone, so it is restarted even if
  // something healthy replies on the port.
  if (poll.kind == ChildPoll::Kind::exited) {
    restart(manager, port, "Agent stopped unexpectedly");
    return;
  }
  if (poll.kind == ChildPoll::Kind::running) {
    manager.adopted_warning_logged.store(false);
    if (health) {
      if (auto named = health->named_pid(); named && poll.pid && *named != *poll.pid)
        GW_WARN(kManagerTarget,
                "Supervisor health PID differs from managed child; keeping managed child as "
                "source of truth: child_pid={}, health_pid={}, port={}",
                *poll.pid, *named, port);
      reset_restart_attempts(manager);
      recover_if_errored(manager);
    } else {
      GW_WARN(kManagerTarget,
              "Supervisor health check missed but managed child is still alive; keep process "
              "running: port={}, pid={}, status={}",
              port, poll.pid ? std::to_string(*poll.pid) : std::string("None"),
              status_log(manager.read_status()));
    }
    return;
  }
  // With no managed child to go by, the healthy answer decides, and the PID it names is adopted;
  // an answer without a PID skips the adoption.
  if (health) {
    manager.adopted_warning_logged.store(false);
    if (auto named = health->named_pid()) adopt_pid(manager, *named, "supervisor-health");
    reset_restart_attempts(manager);
    recover_if_errored(manager);
    return;
  }
  const auto pid = current_agent_pid(manager);
  if (!pid) {
    restart(manager, port, "Agent health check failed and no runtime process is tracked");
    return;
  }
  if (is_tracked_process_running(manager) == TrackedLiveness::not_running) {
    restart(manager, port, "Agent health check failed after tracked external runtime exited");
    return;
  }
  // exchange returns the old flag, so several misses in a row log one warning until a healthy
  // answer or a running managed child clears it.
  if (!manager.adopted_warning_logged.exchange(true))
    GW_WARN(kManagerTarget,
            "Supervisor health check missed for a live adopted external runtime; keeping the "
            "existing endpoint to avoid a split-brain restart: port={}, pid={}",
            port, *pid);
}

void start_supervisor(const shell::AppHandle& app, std::chrono::milliseconds tick) {
  const shell::WeakAppHandle weak(app);
  // Each tick is a timer armed when the previous tick has ended: no thread waits in between,
  // and a long tick delays the next one by its own length.
  auto schedule = std::make_shared<std::function<void()>>();
  *schedule = [weak, tick, schedule_weak = std::weak_ptr(schedule)] {
    auto handle = weak.lock();
    if (!handle) return;
    auto manager = handle->try_state<GatewayManager>();
    if (!manager || manager->exiting()) return;
    if (manager->wanted.load()) supervisor_tick(*manager);
    if (manager->exiting()) return;
    // The function holds itself weakly and the pending timer holds it strongly; a strong
    // self-capture would be a cycle that is never freed.
    if (auto next = schedule_weak.lock())
      handle->runtime().spawn_after(tick, [next] { (*next)(); });
  };
  app.runtime().spawn_after(tick, [schedule] { (*schedule)(); });
}

}  // namespace quarvel::gateway
