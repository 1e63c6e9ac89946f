// Attachment recording: the four commands and the recording worker.

#include "plugins/voice/src/commands.h"

#include "platform/thread.h"
#include "plugins/voice/src/recording.h"

namespace quarvel::voice {
namespace {

using Kind = VoiceError::Kind;
using StartupResult = std::expected<RecordingSessionInfo, std::string>;

// Body of the worker thread. It sends one startup result, then serves a single stop or cancel
// command, or ends early on a runtime error or a closed channel. Once started, the session is
// finished exactly once, and every way out clears the worker's state.
void run_recording_worker(const shell::AppHandle& app, const std::string& output_dir,
                          Receiver<RecordingCommand> commands, const Sender<StartupResult>& startup,
                          bool capture_mic, std::uint64_t worker) {
  const VoiceServices services = services_of(app);
  auto [error_sender, errors] = make_channel<std::string>();
  auto started = start_recording_session(app, output_dir, error_sender, capture_mic);
  // The worker keeps no sender of its own, so the error channel stays open only through copies
  // held by the capture.
  error_sender.reset();
  if (!started) {
    startup.send(std::unexpected(report_recording_error(app, started.error())));
    clear_recording_worker_state(app, worker);
    return;
  }
  CaptureSession session = std::move(*started);
  RecordingSessionInfo info{session.file_name, session.output_path.string()};
  // Sending fails when `start_recording` has already given up and dropped its receiver. Nobody
  // could stop this capture then, so it is cancelled at once.
  if (!startup.send(std::move(info))) {
    log_warn("The frontend did not accept the recording start result; cancelling the worker");
    (void)finish_recording_session(app, std::move(session), true);
    clear_recording_worker_state(app, worker);
    return;
  }

  // An error raised during startup is picked up before the first wait for a command.
  std::optional<std::string> runtime_error = errors.try_recv();
  while (true) {
    if (runtime_error) {
      log_error("Recording worker runtime error: " + *runtime_error);
      emit_error_text(app, kRecordingErrorEvent, *runtime_error);
      (void)finish_recording_session(app, std::move(session), true);
      break;
    }
    RecvStatus status;
    // The wait is cut into polls because one thread watches two channels: runtime errors are
    // looked at after each poll without a command, so a command that arrives first is served
    // first.
    auto command = commands.recv_for(services.worker_poll, status);
    if (status == RecvStatus::timeout) {
      runtime_error = errors.try_recv();
      continue;
    }
    // This means every holder of a command sender let go without sending a command, so no stop or
    // cancel can arrive any more.
    if (status == RecvStatus::closed) {
      log_warn("The recording command channel closed unexpectedly; cancelling the worker");
      (void)finish_recording_session(app, std::move(session), true);
      break;
    }
    if (auto* stop = std::get_if<RecordingStop>(&*command)) {
      stop->reply.send(finish_recording_session(app, std::move(session), false));
    } else {
      auto& cancel = std::get<RecordingCancel>(*command);
      auto finished = finish_recording_session(app, std::move(session), true);
      cancel.reply.send(finished ? CancelReply{} : CancelReply(std::unexpected(finished.error())));
    }
    // Both commands have moved the session away, so the loop must not run again.
    break;
  }
  // A stop or cancel may have emptied the slot by now and a newer start filled it, so the state is
  // cleared by worker id.
  clear_recording_worker_state(app, worker);
}

// Empties the pending slot if it still holds `worker`'s start; a cancel may have taken it, and a
// newer start may have filled it since, which is not this start's to touch.
std::optional<RecordingRuntime> take_own_pending(Guarded<VoiceSlots>::Guard& held,
                                                 std::uint64_t worker) {
  // If start 5 is cancelled and start 6 takes the slot, a late call for 5 sees 6 and leaves it
  // alone.
  if (!held->pending_recording || held->pending_recording->worker != worker) return std::nullopt;
  // The exchange empties the slot and hands the runtime to the caller, who can then release it
  // after the lock.
  return std::exchange(held->pending_recording, std::nullopt);
}

}  // namespace

// Only an active recording counts: one that is still starting leaves the snapshot at its defaults.
CommandResult get_recording_status(const shell::AppHandle&, VoiceState& state) {
  auto held = state.slots.lock();
  if (!held) return std::unexpected(recording_lock_failure(held.error()));
  RecordingStatusSnapshot snapshot;
  if (const auto& active = (*held)->active_recording) {
    snapshot.status = RecordingStatus::recording;
    snapshot.duration_ms = elapsed_ms(active->started_at);
    snapshot.active_file_path = active->file_path;
  }
  return to_json(snapshot);
}

// Reserves the pending slot, spawns the worker, waits for its startup result and then moves the
// reservation to the active slot. Each failure after the reservation gives the slot back, but only
// while it still belongs to this worker.
CommandResult start_recording(const shell::AppHandle& app, VoiceState& state,
                              std::string output_dir, bool capture_mic, bool capture_system) {
  // System audio alone is refused before any slot is touched. Together with the microphone it is
  // dropped with a warning, and the worker is told only about the microphone.
  if (capture_system && !capture_mic)
    return std::unexpected(std::string("System audio capture requires macOS 14.2 or later"));
  if (capture_system)
    log_warn(
        "System audio capture is unavailable on this macOS version; falling back to "
        "microphone-only recording");

  const VoiceServices services = services_of(app);
  auto [command_sender, command_receiver] = make_channel<RecordingCommand>();
  auto [startup_sender, startup_receiver] = make_channel<StartupResult>();
  const std::uint64_t worker = state.next_worker_id();
  {
    // One hold for the busy check and the reservation: two starts cannot both pass.
    auto held = state.slots.lock();
    if (!held) return std::unexpected(recording_lock_failure(held.error()));
    // A dictation that is still starting holds the microphone as much as a running one.
    if ((*held)->active_recording || (*held)->active_dictation || (*held)->pending_recording ||
        (*held)->starting_dictation != 0)
      return std::unexpected(
          report_recording_error(app, VoiceError(Kind::RecordingAlreadyInProgress)));
    (*held)->pending_recording =
        RecordingRuntime{command_sender, "", std::chrono::steady_clock::now(), worker};
  }

  // The thread owns the only startup sender, so a worker that ends without an answer closes that
  // channel and the wait below returns before its limit.
  auto spawned = platform::spawn_named_thread(
      "quarvel-recording-worker",
      [app, output_dir = std::move(output_dir), commands = std::move(command_receiver),
       startup = std::move(startup_sender), capture_mic, worker]() mutable {
        run_recording_worker(app, output_dir, std::move(commands), startup, capture_mic, worker);
      });
  if (!spawned) {
    // Declared outside the `if`, so the runtime and its sender are destroyed after the lock is
    // released.
    std::optional<RecordingRuntime> dropped;
    if (auto held = state.slots.lock(); held) dropped = take_own_pending(*held, worker);
    return std::unexpected(
        report_recording_error(app, VoiceError(Kind::StartRecordingWorker, spawned.error())));
  }

  RecvStatus status;
  auto result = startup_receiver.recv_for(services.recording_start_timeout, status);
  std::optional<RecordingRuntime> taken;  // released after the lock
  if (status == RecvStatus::timeout) {
    if (auto held = state.slots.lock(); held) {
      taken = take_own_pending(*held, worker);
      // The worker may still manage to send its result while the receiver here is alive, and would
      // then wait for commands; the queued cancel ends it. Nobody awaits the reply. An empty
      // `taken` means a cancel command got there first.
      if (taken) {
        auto [reply, ignored] = make_channel<CancelReply>();
        taken->commands.send(RecordingCancel{std::move(reply)});
      }
    }
    const auto ms = static_cast<std::uint64_t>(services.recording_start_timeout.count());
    return std::unexpected(report_recording_error(app, VoiceError::start_timeout(ms)));
  }
  if (status == RecvStatus::closed || !result) {
    if (auto held = state.slots.lock(); held) taken = take_own_pending(*held, worker);
    return std::unexpected(std::string("The recording worker did not return a startup result"));
  }
  // The worker has already reported this error, so its text is passed on without a second report.
  if (!*result) {
    if (auto held = state.slots.lock(); held) taken = take_own_pending(*held, worker);
    return std::unexpected(result->error());
  }
  const RecordingSessionInfo& info = **result;
  {
    auto held = state.slots.lock();
    if (!held) return std::unexpected(recording_lock_failure(held.error()));
    // The lock was free during the wait, so ownership is checked again. Taking the pending slot
    // and filling the active one under one hold leaves no gap for another start.
    taken = take_own_pending(*held, worker);
    if (!taken) {
      // A cancel took the pending slot meanwhile; the worker discards the capture.
      return std::unexpected(VoiceError(Kind::RecordingStartupCancelled).display());
    }
    (*held)->active_recording = RecordingRuntime{std::move(command_sender), info.path,
                                                 std::chrono::steady_clock::now(), worker};
  }
  emit_recording_state(app, RecordingStatus::recording, 0);
  return to_json(info);
}

// Takes the runtime out under the lock, so of two stops at once only one reaches the worker and
// the other gets `NoActiveRecording`. A recording that is still starting is not stopped here; only
// a cancel reaches it.
CommandResult stop_recording(const shell::AppHandle& app, VoiceState& state) {
  emit_recording_state(app, RecordingStatus::stopping, 0);
  std::optional<RecordingRuntime> runtime;
  {
    auto held = state.slots.lock();
    if (!held) return std::unexpected(recording_lock_failure(held.error()));
    runtime = std::exchange((*held)->active_recording, std::nullopt);
    if (!runtime)
      return std::unexpected(report_recording_error(app, VoiceError(Kind::NoActiveRecording)));
  }
  // The lock is released before the worker is asked, so other commands can use the slots while the
  // file is finished.
  auto answer = ask_worker<RecordingStopReply>(
      std::move(runtime->commands),
      [](auto reply) { return RecordingCommand(RecordingStop{std::move(reply)}); },
      "stop-recording");
  if (!answer) return std::unexpected(answer.error());
  return to_json(*answer);
}

CommandResult cancel_recording(const shell::AppHandle& app, VoiceState& state) {
  std::optional<RecordingRuntime> runtime;
  bool pending = false;
  {
    auto held = state.slots.lock();
    if (!held) return std::unexpected(recording_lock_failure(held.error()));
    runtime = std::exchange((*held)->active_recording, std::nullopt);
    if (!runtime) {
      // Emptying the pending slot is also the signal to `start_recording`, which finds its
      // reservation gone and answers that the startup was cancelled.
      runtime = std::exchange((*held)->pending_recording, std::nullopt);
      pending = runtime.has_value();
    }
    if (!runtime)
      return std::unexpected(report_recording_error(app, VoiceError(Kind::NoActiveRecording)));
  }
  // The worker reads no command until its startup is over, so for a pending recording the last
  // argument is false and the cleanup is left to finish later.
  auto answer = ask_worker<CancelReply>(
      std::move(runtime->commands),
      [](auto reply) { return RecordingCommand(RecordingCancel{std::move(reply)}); },
      "cancel-recording", !pending);
  if (!answer) return std::unexpected(answer.error());
  if (pending)
    log_info(
        "Cancelled a recording while it was still starting; cleanup will finish in the worker");
  return shell::Json(nullptr);
}

}  // namespace quarvel::voice
