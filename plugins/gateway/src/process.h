#pragma once

// The agent process once it runs: its two output readers, the managed-child poll and release,
// tree termination (only of processes that are ours) and the liveness check of the tracked id.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "plugins/gateway/src/manager.h"

namespace quarvel::gateway {

// The readers cut longer lines: the agent can never make us hold an unbounded line.
inline constexpr std::size_t kMaxOutputLine = 64 * 1024;

// Splits a byte stream into lines ("\n" or "\r\n"); a line longer than kMaxOutputLine keeps
// only its first kMaxOutputLine bytes.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  explicit LineSplitter(Sink sink) : sink_(std::move(sink)) {}
  void feed(std::string_view bytes);
  void finish();  // the last line, when the stream ended without a line break

 private:
  void emit();
  Sink sink_;
  std::string line_;
  bool pending_ = false;
};

// What a reader does with one line: logs it, or drops a blank line and, on standard output,
// one that holds "[ws]". Invalid UTF-8 is replaced, never fatal.
void forward_agent_line(std::string_view raw, bool is_stdout);

// Starts the detached reader of one stream; it runs until the stream ends.
void start_output_reader(platform::PipeReader reader, bool is_stdout);

struct ChildPoll {
  enum class Kind { running, no_managed_child, exited };
  Kind kind = Kind::no_managed_child;
  std::optional<std::uint32_t> pid;
  std::optional<GatewayError> error;  // Exited
};

// Asks without blocking whether the managed child still runs; an exited one leaves the slot.
ChildPoll poll_managed_child(GatewayManager& manager, std::string_view stage);

// Takes the handle out of the slot, clears the tracked id, and reaps the process in the
// background once it ends.
void release_managed_child(GatewayManager& manager, std::string_view reason);

// Terminates the tree of `pid` when that process is ours: the managed child, or a process
// running the bundled agent executable. Anything else is left alone with a warning.
void terminate_process_tree(GatewayManager& manager, std::uint32_t pid, std::string_view stage,
                            bool force);

// The agent's process id as we know it: the managed child's, else the tracked one.
std::optional<std::uint32_t> current_agent_pid(GatewayManager& manager);

enum class TrackedLiveness { no_tracked_process, running, not_running };
TrackedLiveness is_tracked_process_running(GatewayManager& manager);

}  // namespace quarvel::gateway
