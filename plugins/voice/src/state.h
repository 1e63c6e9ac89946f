#pragma once

// The voice plugin's managed state. Attachment recording and dictation share the microphone,
// so their slots sit under one mutex: a command sees both at once and cannot start one while
// the other is being set up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plugins/voice/src/channel.h"
#include "plugins/voice/src/events.h"
#include "plugins/voice/src/guarded.h"

namespace quarvel::voice {

// Replies and commands of the recording worker.
using RecordingStopReply = std::expected<RecordingFile, std::string>;
using CancelReply = std::expected<void, std::string>;
struct RecordingStop {
  Sender<RecordingStopReply> reply;
};
struct RecordingCancel {
  Sender<CancelReply> reply;
};
using RecordingCommand = std::variant<RecordingStop, RecordingCancel>;

// Replies and commands of the speech worker.
using DictationStopReply = std::expected<SpeechTranscriptionResult, std::string>;
struct DictationStop {
  Sender<DictationStopReply> reply;
};
struct DictationCancel {
  Sender<CancelReply> reply;
};
using DictationCommand = std::variant<DictationStop, DictationCancel>;

template <class Command>
struct SessionRuntime {
  Sender<Command> commands;
  std::string file_path;  // empty while a recording is pending
  std::chrono::steady_clock::time_point started_at;
  // The worker that owns the session: a worker that ends clears only its own slots, so a
  // session started meanwhile keeps its slot.
  std::uint64_t worker = 0;
};
using RecordingRuntime = SessionRuntime<RecordingCommand>;
using DictationRuntime = SessionRuntime<DictationCommand>;

struct VoiceSlots {
  std::optional<RecordingRuntime> pending_recording;
  std::optional<RecordingRuntime> active_recording;
  std::optional<DictationRuntime> active_dictation;
  // Set while a speech worker starts, so that a second dictation cannot start beside it.
  std::uint64_t starting_dictation = 0;
};

struct VoiceState {
  Guarded<VoiceSlots> slots;
  std::atomic<std::uint64_t> last_worker{0};

  std::uint64_t next_worker_id() { return last_worker.fetch_add(1) + 1; }
};

inline std::string recording_lock_failure(const std::string& cause) {
  return "Failed to acquire the recording state lock: " + cause;
}
inline std::string transcription_lock_failure(const std::string& cause) {
  return "Failed to acquire the transcription state lock: " + cause;
}

// Sends the worker one command with a fresh reply channel, lets go of the sender, and waits for
// the reply without a limit (a stop includes the upload), unless told not to wait. `what` names
// the command in the failure texts, e.g. "stop-recording".
template <class Reply, class Command, class Wrap>
Reply ask_worker(Sender<Command> commands, Wrap wrap, std::string_view what, bool wait = true) {
  auto [reply, replies] = make_channel<Reply>();
  if (!commands.send(wrap(std::move(reply))))
    return Reply(std::unexpect,
                 "Failed to send the " + std::string(what) + " command: " + kSendClosedText);
  commands.reset();
  if (!wait) return Reply{};
  auto answer = replies.recv();
  if (!answer)
    return Reply(std::unexpect,
                 "Failed to wait for the " + std::string(what) + " result: " + kReceiveClosedText);
  return std::move(*answer);
}

// Whole milliseconds since `since`, 0 when the clock reads earlier.
inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace quarvel::voice
