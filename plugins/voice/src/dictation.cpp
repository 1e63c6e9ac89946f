// Dictation: the four transcription commands and the speech worker.

#include <fmt/format.h>

#include "platform/thread.h"
#include "plugins/voice/src/commands.h"
#include "plugins/voice/src/recording.h"
#include "plugins/voice/src/speech_upload.h"

namespace quarvel::voice {
namespace {

using Kind = VoiceError::Kind;

// The worker's answer to a start: the path of the audio file on success, otherwise an error text
// that has already gone out on the speech error event.
struct DictationStarted {
  std::string path;
};
using DictationStartup = std::expected<DictationStarted, std::string>;

// The body of the speech thread. Each path sends one startup message, because start_transcription
// blocks until it comes, and ends by clearing the worker's state. Once started, the session ends
// in one of four ways: a capture error, a closed command channel, a cancel or a stop.
void run_speech_worker(const shell::AppHandle& app, const std::string& output_dir,
                       const SpeechTranscriptionStartConfig& config,
                       Receiver<DictationCommand> commands, const Sender<DictationStartup>& startup,
                       std::uint64_t worker) {
  const VoiceServices services = services_of(app);
  // Carries errors that arise while capture is running back to this thread, which looks for them
  // in the loop below.
  auto [error_sender, errors] = make_channel<std::string>();

  // The configuration is checked before the microphone is touched.
  if (auto valid = validate_speech_config(config); !valid) {
    startup.send(std::unexpected(
        report_speech_error(app, VoiceError(Kind::RemoteTranscriptionFailed, valid.error()))));
    clear_dictation_worker_state(app, worker);
    return;
  }
  auto started = start_dictation_session(app, output_dir, error_sender);
  // Gives up this function's own sending end, so that the channel is not kept open by the thread
  // that reads from it.
  error_sender.reset();
  if (!started) {
    startup.send(std::unexpected(report_speech_error(app, started.error())));
    clear_dictation_worker_state(app, worker);
    return;
  }
  CaptureSession session = std::move(*started);
  // A failed send means nobody is waiting for the result any more, so no stop or cancel could ever
  // follow. The session is discarded instead of being left to record.
  if (!startup.send(DictationStarted{session.output_path.string()})) {
    log_warn("The frontend did not accept the speech-capture start result; cancelling the worker");
    (void)discard_dictation_session(app, std::move(session));
    clear_dictation_worker_state(app, worker);
    return;
  }

  // Each turn looks for a capture error first and then waits up to worker_poll for a command. An
  // error that arrives during the wait is therefore noticed one turn later, after the timeout.
  while (true) {
    if (auto runtime_error = errors.try_recv()) {
      log_error("Speech-capture worker runtime error: " + *runtime_error);
      // The error is already plain text without a VoiceError kind, so it is emitted directly and
      // not through report_speech_error.
      emit_error_text(app, kSpeechErrorEvent, *runtime_error);
      (void)discard_dictation_session(app, std::move(session));
      break;
    }
    RecvStatus status;
    auto command = commands.recv_for(services.worker_poll, status);
    if (status == RecvStatus::timeout) continue;
    // The sending end is kept in the DictationRuntime of the active slot. If that is dropped
    // without a message, no command can reach this session again.
    if (status == RecvStatus::closed) {
      log_warn("The speech-capture command channel closed unexpectedly; cancelling the worker");
      (void)discard_dictation_session(app, std::move(session));
      break;
    }
    if (auto* cancel = std::get_if<DictationCancel>(&*command)) {
      auto discarded = discard_dictation_session(app, std::move(session));
      // The reply waits until the discard is over, so the caller of cancel learns whether it
      // succeeded.
      cancel->reply.send(discarded ? CancelReply{}
                                   : CancelReply(std::unexpected(discarded.error())));
    } else {
      auto& stop = std::get<DictationStop>(*command);
      log_info("Received stop_transcription; starting the remote transcription request");
      // The transcription runs on this thread and the reply follows it, so stop_transcription
      // waits for as long as the remote request takes.
      stop.reply.send(transcribe_dictation_session(app, std::move(session), config));
    }
    break;
  }
  // The caller may already have its reply by now and a new start may have claimed the state, which
  // is why the worker's own id goes along.
  clear_dictation_worker_state(app, worker);
}

// Ends the start marker of `worker`, if it is still the one set.
void end_start_marker(VoiceState& state, std::uint64_t worker) {
  // Comparing ids keeps a late failure from wiping the marker of a newer start; 0 means that no
  // start is under way.
  if (auto held = state.slots.lock(); held && (*held)->starting_dictation == worker)
    (*held)->starting_dictation = 0;
}

// Empties the dictation slot for a stop or cancel; the report of an empty slot goes out while
// the lock is held.
[[nodiscard]] std::expected<DictationRuntime, std::string> take_active_dictation(
    const shell::AppHandle& app, VoiceState& state) {
  auto held = state.slots.lock();
  if (!held) return std::unexpected(transcription_lock_failure(held.error()));
  // Taking the runtime out under the lock means that of a stop and a cancel arriving together, one
  // gets the session and the other gets the NoActiveSpeech error.
  auto runtime = std::exchange((*held)->active_dictation, std::nullopt);
  if (!runtime) return std::unexpected(report_speech_error(app, VoiceError(Kind::NoActiveSpeech)));
  return std::move(*runtime);
}

}  // namespace

// Answers from the slot without asking the worker. While a start is pending, or once a stop has
// taken the runtime, the slot is empty and the answer is idle, 0 and null.
CommandResult get_transcription_status(const shell::AppHandle&, VoiceState& state) {
  auto held = state.slots.lock();
  if (!held) return std::unexpected(transcription_lock_failure(held.error()));
  SpeechTranscriptionStatusSnapshot snapshot;
  if (const auto& active = (*held)->active_dictation) {
    snapshot.status = SpeechTranscriptionStatus::recording;
    snapshot.duration_ms = elapsed_ms(active->started_at);
    snapshot.active_file_path = active->file_path;
  }
  return to_json(snapshot);
}

// Claims the microphone with a marker, starts the worker, waits for its startup message and then
// puts the runtime in the active slot for stop and cancel to find.
CommandResult start_transcription(const shell::AppHandle& app, VoiceState& state,
                                  std::string output_dir, SpeechTranscriptionStartConfig config) {
  const std::uint64_t worker = state.next_worker_id();
  {
    // The check and the marker share one lock, so two starts cannot both pass. The lock is
    // released before the wait below, during which the marker alone keeps others out.
    auto held = state.slots.lock();
    if (!held) return std::unexpected(transcription_lock_failure(held.error()));
    // A recording that is still starting holds the microphone as much as a running one.
    if ((*held)->active_dictation || (*held)->active_recording || (*held)->pending_recording ||
        (*held)->starting_dictation != 0)
      return std::unexpected(report_speech_error(app, VoiceError(Kind::SpeechAlreadyInProgress)));
    (*held)->starting_dictation = worker;
  }

  auto [command_sender, command_receiver] = make_channel<DictationCommand>();
  auto [startup_sender, startup_receiver] = make_channel<DictationStartup>();
  // The thread owns all it uses, since this function may return first. The lambda is mutable
  // because the command receiver is moved out of it.
  auto spawned = platform::spawn_named_thread(
      "quarvel-speech-worker", [app, output_dir = std::move(output_dir), config = std::move(config),
                                commands = std::move(command_receiver),
                                startup = std::move(startup_sender), worker]() mutable {
        run_speech_worker(app, output_dir, config, std::move(commands), startup, worker);
      });
  if (!spawned) {
    end_start_marker(state, worker);
    return std::unexpected(
        report_speech_error(app, VoiceError(Kind::StartRecordingWorker, spawned.error())));
  }

  // There is no time limit here. The wait ends with a message or, if the worker's sender is
  // destroyed without sending, with a closed channel.
  auto result = startup_receiver.recv();
  if (!result) {
    end_start_marker(state, worker);
    return std::unexpected(
        fmt::format("The speech worker did not return a startup result: {}", kReceiveClosedText));
  }
  if (!*result) {
    end_start_marker(state, worker);
    // The worker has already reported this text, so it is passed on without a second event.
    return std::unexpected(result->error());
  }
  {
    auto held = state.slots.lock();
    if (!held) return std::unexpected(transcription_lock_failure(held.error()));
    // The marker goes and the runtime comes under the same lock, leaving no moment in which
    // another start would find the microphone free. The duration counts from here, so startup time
    // is not included.
    if ((*held)->starting_dictation == worker) (*held)->starting_dictation = 0;
    (*held)->active_dictation = DictationRuntime{std::move(command_sender), (*result)->path,
                                                 std::chrono::steady_clock::now(), worker};
  }
  emit_speech_state(app, SpeechTranscriptionStatus::recording, 0);
  return shell::Json(nullptr);
}

CommandResult stop_transcription(const shell::AppHandle& app, VoiceState& state) {
  // Sent before the wait for the worker, so that listeners can show the change while the
  // transcription is still running.
  emit_speech_state(app, SpeechTranscriptionStatus::stopping, 0);
  auto runtime = take_active_dictation(app, state);
  if (!runtime) return std::unexpected(runtime.error());
  auto answer = ask_worker<DictationStopReply>(
      std::move(runtime->commands),
      [](auto reply) { return DictationCommand(DictationStop{std::move(reply)}); },
      "stop-transcription");
  if (!answer) return std::unexpected(answer.error());
  return to_json(*answer);
}

CommandResult cancel_transcription(const shell::AppHandle& app, VoiceState& state) {
  auto runtime = take_active_dictation(app, state);
  if (!runtime) return std::unexpected(runtime.error());
  // Takes the same route as a stop, but the worker discards the session without transcribing it.
  auto answer = ask_worker<CancelReply>(
      std::move(runtime->commands),
      [](auto reply) { return DictationCommand(DictationCancel{std::move(reply)}); },
      "cancel-transcription");
  if (!answer) return std::unexpected(answer.error());
  return shell::Json(nullptr);
}

}  // namespace quarvel::voice
