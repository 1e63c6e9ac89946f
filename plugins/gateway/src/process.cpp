#include "plugins/gateway/src/process.h"

#include "common/utf8.h"
#include "common/utf8_chars.h"
#include "platform/thread.h"
#include "plugins/gateway/src/log_lines.h"

namespace quarvel::gateway {

// ------------------------------------------------------------------------------ the readers

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::string_view part = bytes.substr(0, newline);
    if (line_.size() < kMaxOutputLine) line_.append(part.substr(0, kMaxOutputLine - line_.size()));
    pending_ = true;
    if (newline == std::string_view::npos) return;
    emit();
    bytes.remove_prefix(newline + 1);
  }
}

void LineSplitter::finish() {
  if (pending_) emit();
}

void LineSplitter::emit() {
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  sink_(line);
  line_.clear();
  pending_ = false;
}

void forward_agent_line(std::string_view raw, bool is_stdout) {
  const std::string line = common::utf8_lossy(raw);
  const std::string_view trimmed = common::trim_unicode_white_space(line);
  if (trimmed.empty()) return;
  if (is_stdout) {
    // The runtime's WebSocket chatter is too frequent to keep.
    if (trimmed.find("[ws]") != std::string_view::npos) return;
    log::info(kStdoutTarget, line);
  } else {
    log::warn(kStderrTarget, line);
  }
}

void start_output_reader(platform::PipeReader reader, bool is_stdout) {
  // A detached thread: it blocks in read for the agent's whole life and owns nothing
  // but its pipe, so it can never hold up the runtime or outlive what it uses.
  platform::start_detached_thread("agent-output", [reader = std::move(reader),
                                                   is_stdout]() mutable {
    LineSplitter lines([is_stdout](std::string_view line) { forward_agent_line(line, is_stdout); });
    char buffer[8192];
    for (;;) {
      auto got = reader.read(buffer, sizeof buffer);
      if (!got || *got == 0) break;
      lines.feed(std::string_view(buffer, *got));
    }
    lines.finish();
  });
}

// ------------------------------------------------------------------------ the managed child

ChildPoll poll_managed_child(GatewayManager& manager, std::string_view stage) {
  std::lock_guard lock(manager.child_mutex);
  if (!manager.child) return {ChildPoll::Kind::no_managed_child, std::nullopt, std::nullopt};
  const auto pid = manager.child->id();
  auto status = manager.child->try_wait();
  if (!status) {
    GW_WARN(kProcessTarget,
            "Failed to poll the managed process during startup: stage={}, pid={}, error={}", stage,
            opt(pid), status.error().message());
    return {ChildPoll::Kind::running, pid, std::nullopt};
  }
  if (!*status) return {ChildPoll::Kind::running, pid, std::nullopt};
  manager.child.reset();
  manager.tracked_pid.exchange(0);
  const std::string text =
      fmt::format("Agent stopped unexpectedly while {} (pid={}, exit_status={})", stage, opt(pid),
                  (*status)->to_string());
  GW_ERROR(kProcessTarget, "{}", text);
  return {ChildPoll::Kind::exited, pid, GatewayError::agent(text)};
}

void release_managed_child(GatewayManager& manager, std::string_view reason) {
  std::optional<platform::ChildProcess> taken;
  std::optional<std::uint32_t> pid;
  std::uint32_t previous = 0;
  {
    std::lock_guard lock(manager.child_mutex);
    taken = std::move(manager.child);
    manager.child.reset();
    if (taken) pid = taken->id();
    previous = manager.tracked_pid.exchange(0);
  }
  GW_INFO(kProcessTarget,
          "Released tracked agent process handle: reason={}, child_pid={}, tracked_pid={}", reason,
          opt(pid), previous);
  if (!taken) return;
  platform::start_detached_thread("agent-reaper", [child = std::move(*taken),
                                                   reason = std::string(reason), pid]() mutable {
    auto status = child.wait();
    if (status) {
      GW_INFO(kProcessTarget, "Reaped released agent process: reason={}, pid={}, exit_status={}",
              reason, opt(pid), status->to_string());
    } else {
      GW_WARN(kProcessTarget, "Failed to reap released agent process: reason={}, pid={}, error={}",
              reason, opt(pid), status.error().message());
    }
  });
}

// ------------------------------------------------------------------------- process tools

namespace {

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto ca = fs::weakly_canonical(a, ec);
  if (ec) return false;
  const auto cb = fs::weakly_canonical(b, ec);
  if (ec) return false;
  return ca == cb;
}

// Ours: the child this gateway launched (its handle keeps the id from being reused), or a
// process of this user that runs the bundled agent executable.
bool is_our_process(GatewayManager& manager, std::uint32_t pid, std::string& why_not) {
  {
    std::unique_lock lock(manager.child_mutex, std::try_to_lock);
    if (lock.owns_lock() && manager.child && manager.child->id() == pid) return true;
  }
  // The same installation serves every user of the machine: the executable alone does not make
  // another user's agent ours.
  if (platform::process_is_own_user(pid) == false) {
    why_not = "it belongs to another user";
    return false;
  }
  auto exe = platform::process_executable(pid);
  if (!exe) {
    why_not = "its executable cannot be read";
    return false;
  }
  auto agent = find_bundled_binary(manager.folders, "agent", "quarvel-agent");
  if (!agent) {
    why_not = agent.error().to_string();
    return false;
  }
  if (same_file(*exe, *agent)) return true;
  why_not = "it runs " + lossy_text(*exe);
  return false;
}

}  // namespace

void terminate_process_tree(GatewayManager& manager, std::uint32_t pid, std::string_view stage,
                            bool force) {
  std::string why_not;
  if (!is_our_process(manager, pid, why_not)) {
    GW_WARN(kProcessTarget,
            "Refusing to terminate a process that is not the bundled agent: stage={}, pid={}, "
            "reason={}",
            stage, pid, why_not);
    return;
  }
  auto done = platform::terminate_process_tree(pid, force);
  if (done) {
    GW_INFO(kProcessTarget,
            "Process tree termination completed for tracked agent process: stage={}, pid={}, "
            "force={}, exit_status={}, processes={}",
            stage, pid, yes_no(force), done->status.to_string(), done->processes);
  } else {
    GW_WARN(kProcessTarget,
            "Failed to terminate tracked agent process: stage={}, pid={}, force={}, error={}",
            stage, pid, yes_no(force), done.error().message());
  }
}

std::optional<std::uint32_t> current_agent_pid(GatewayManager& manager) {
  std::lock_guard lock(manager.child_mutex);
  if (manager.child) {
    if (auto id = manager.child->id()) return id;
  }
  if (const auto tracked = manager.tracked_pid.load(); tracked != 0) return tracked;
  return std::nullopt;
}

TrackedLiveness is_tracked_process_running(GatewayManager& manager) {
  const std::uint32_t pid = manager.tracked_pid.load();
  if (pid == 0) return TrackedLiveness::no_tracked_process;
  auto running = platform::is_process_running(pid);
  if (!running) {
    GW_WARN(kProcessTarget, "Failed to check tracked agent process: pid={}, error={}", pid,
            running.error().message());
    return TrackedLiveness::running;
  }
  return *running ? TrackedLiveness::running : TrackedLiveness::not_running;
}

}  // namespace quarvel::gateway
