/*
 * Runs one capture from opening the microphone to a finished WAV file, and for dictation on to the
 * transcribed text. Recording and dictation share start_session and close_session and differ by a
 * SessionKind value. A started session is moved into exactly one finishing function, which stops
 * the stream, takes the writer out of its shared slot, finalises the file and then keeps, deletes
 * or uploads it. The state events sent along the way tell the front end that the capture has
 * ended. At the end, the clear functions empty the slots a worker still owns.
 */
#include "plugins/voice/src/recording.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <system_error>

#include "common/utf8_chars.h"
#include "platform/path_text.h"
#include "plugins/voice/src/state.h"

namespace quarvel::voice {
namespace {

namespace fs = std::filesystem;
using Kind = VoiceError::Kind;
using platform::audio::SampleFormat;

// Sessions started within one second would share a name; the later one gets a numbered name
// instead of replacing a file that may already have been handed out.
constexpr int kMaxNameAttempts = 1000;

std::uint64_t millis_since(std::chrono::steady_clock::time_point since) {
  return elapsed_ms(since);
}

// What differs between the two uses of a capture. The dictation flag also selects the fixed output
// rate and the wider set of accepted formats.
struct SessionKind {
  bool dictation;
  std::string_view prefix;
  const char* amplitude_event;
  const char* error_event;
};

constexpr SessionKind kRecording{false, "recording-", kRecordingAmplitudeEvent,
                                 kRecordingErrorEvent};
constexpr SessionKind kDictation{true, "dictation-", kSpeechAmplitudeEvent, kSpeechErrorEvent};

// Unsigned 16-bit input is accepted for dictation only; a recording on such a device fails to
// start.
bool accepts(const SessionKind& kind, SampleFormat format) {
  return format == SampleFormat::i16 || format == SampleFormat::f32 ||
         (kind.dictation && format == SampleFormat::u16);
}

// Tries the plain name first, then recording-20260101-120000-1.wav and so on up to -999. The name
// is returned with the writer because the caller cannot tell which attempt succeeded.
std::expected<std::pair<WavWriter, std::string>, VoiceError> create_file(const fs::path& dir,
                                                                         const SessionKind& kind,
                                                                         const WavSpec& spec) {
  const std::string base = session_file_name(kind.prefix, std::chrono::system_clock::now());
  // Drops the four characters of ".wav", so that the number goes before the extension.
  const std::string stem = base.substr(0, base.size() - 4);
  for (int n = 0; n < kMaxNameAttempts; ++n) {
    std::string name = n == 0 ? base : fmt::format("{}-{}.wav", stem, n);
    auto writer = WavWriter::create_new(dir / name, spec);
    if (writer) return std::pair{std::move(*writer), std::move(name)};
    std::error_code ec;
    // Only a name that is already taken justifies another try. If nothing exists at the path,
    // creation failed for another reason, and that error is returned at once. symlink_status does
    // not follow links, so a dangling link counts as taken too.
    if (!fs::exists(fs::symlink_status(dir / name, ec)))
      return std::unexpected(VoiceError(Kind::CreateRecordingFile, writer.error()));
  }
  return std::unexpected(VoiceError(Kind::CreateRecordingFile, "no free file name for " + base));
}

// Goes from the step that leaves least behind to the one that leaves most: folder, device,
// configuration, file, stream. Failures before create_file can simply return, while later ones
// must go through abandon.
[[nodiscard]] std::expected<CaptureSession, VoiceError> start_session(
    const shell::AppHandle& app, const std::string& output_dir, Sender<std::string> error_sender,
    const SessionKind& kind) {
  const VoiceServices services = services_of(app);
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec) return std::unexpected(VoiceError(Kind::CreateOutputFolder, ec.message()));

  auto device = services.audio->default_input_device();
  if (!device) return std::unexpected(VoiceError(Kind::NoMicrophone));
  auto config = device->default_input_config();
  if (!config) return std::unexpected(VoiceError(Kind::MicrophoneConfig, config.error()));
  // Dictation is always written at 16000 Hz, so a 48000 Hz microphone is resampled to a third of
  // its samples. A recording keeps the device's rate and skips resampling.
  const std::uint32_t output_rate = kind.dictation ? kDictationSampleRate : config->sample_rate;

  // One channel and 16 bits match what the pipeline writes, whatever the device delivers.
  auto created = create_file(output_dir, kind, WavSpec{1, output_rate, 16});
  if (!created) return std::unexpected(created.error());
  CaptureSession session;
  session.dictation = kind.dictation;
  session.file_name = std::move(created->second);
  session.output_path = platform::path_from_utf8(output_dir) / session.file_name;
  // The slot is shared with the callback context, so the finish can take the writer out while the
  // context still exists.
  session.writer = std::make_shared<WriterSlot>(std::move(created->first));
  if (kind.dictation) {
    log_info(
        fmt::format("Creating a speech-capture session: output_path={}, input_sample_rate={}, "
                    "output_sample_rate={}, channels={}, sample_format={}",
                    session.output_path.string(), config->sample_rate, output_rate,
                    config->channels, platform::audio::sample_format_name(config->format)));
  }
  // A start that fails from here on closes and removes its file: it holds no audio, and
  // nobody was told its name.
  auto abandon = [&session](VoiceError error) {
    // Exchanging the optional destroys the writer here, before the remove below. Dropping
    // session.writer would not do, because the callback context holds the same slot. A poisoned
    // slot is skipped, but the removal is still attempted.
    if (auto held = session.writer->lock(); held) (void)std::exchange(**held, std::nullopt);
    std::error_code ec;
    fs::remove(session.output_path, ec);
    return std::unexpected(std::move(error));
  };

  // Both stream callbacks share this context. The sender moves into it, so stream and write errors
  // reach whoever holds the receiving end. The last event time starts at 0, which lets the first
  // buffer send its level without waiting out the throttle.
  auto context = std::make_shared<CaptureCallbackContext>(CaptureCallbackContext{
      .app = app,
      .error_sender = std::move(error_sender),
      .writer = session.writer,
      .meter = std::make_shared<LevelMeter>(),
      .last_amplitude_ms = std::make_shared<std::atomic<std::uint64_t>>(0),
      .amplitude_event = kind.amplitude_event,
      .error_event = kind.error_event,
      .channels = config->channels,
      .input_rate = config->sample_rate,
      .output_rate = output_rate,
      .now_ms = services.now_ms,
  });

  if (!accepts(kind, config->format))
    return abandon(VoiceError(Kind::CreateInputStream,
                              platform::audio::unsupported_sample_format(config->format)));
  auto stream = device->build_input_stream(*config, make_data_callback(context),
                                           make_error_callback(context));
  if (!stream) return abandon(VoiceError(Kind::CreateInputStream, stream.error()));
  // From a successful play onwards, callbacks may already be writing on the stream's thread while
  // this function is still filling in the session.
  if (auto played = (*stream)->play(); !played) {
    stream->reset();  // no callback may write into the file once it is gone
    return abandon(VoiceError(Kind::StartInputStream, played.error()));
  }
  session.stream = std::move(*stream);
  session.device = std::move(device);
  // Taken once the stream runs, so time spent opening the device is not part of the duration. The
  // steady clock keeps the duration unaffected by changes to the system time.
  session.started_at = std::chrono::steady_clock::now();
  return session;
}

// Stops the capture, finalises the file and reports the zero level. The stream goes first, so
// no callback can touch the writer while it is finalised.
[[nodiscard]] std::expected<std::uint64_t, std::string> close_session(const shell::AppHandle& app,
                                                                      CaptureSession& session) {
  // Read before stopping, so that time spent closing the stream and finalising the file is not
  // counted.
  const std::uint64_t duration_ms = millis_since(session.started_at);
  session.stream.reset();
  {
    auto held = session.writer->lock();
    if (!held) return std::unexpected(VoiceError(Kind::WriteRecordingFile, held.error()).display());
    // Moving the writer out leaves the slot empty, so the file can be finalised only once. An
    // already empty slot is not an error, and the duration is still returned.
    std::optional<WavWriter> writer = std::exchange(**held, std::nullopt);
    if (writer) {
      if (auto done = writer->finalize(); !done)
        return std::unexpected(VoiceError(Kind::WriteRecordingFile, done.error()).display());
    }
  }
  // The device is released after the stream that was built from it, and the slot's lock is gone
  // before the event is sent.
  session.device.reset();
  emit_amplitude(app, session.dictation ? kSpeechAmplitudeEvent : kRecordingAmplitudeEvent,
                 AmplitudeLevels{});
  return duration_ms;
}

// Best effort: both error codes are dropped, so a cancel still succeeds when the file is missing
// or cannot be removed.
void delete_if_present(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(fs::status(path, ec))) fs::remove(path, ec);
}

}  // namespace

// Returns a copy, so the fallbacks filled in here do not change the managed value. Only the audio
// host and the clock can be empty and need one; calling an empty clock function would throw on the
// stream thread.
VoiceServices services_of(const shell::AppHandle& app) {
  VoiceServices out;
  if (auto managed = app.try_state<VoiceServices>()) out = *managed;
  if (!out.audio) out.audio = platform::audio::portaudio_host();
  if (!out.now_ms) out.now_ms = system_now_ms;
  return out;
}

// The name resolves to whole seconds, which is why create_file must expect collisions. UTC keeps
// names in time order when local time shifts by an hour.
std::string session_file_name(std::string_view prefix, std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  return fmt::format("{}{:%Y%m%d-%H%M%S}.wav", prefix, fmt::gmtime(t));
}

std::expected<CaptureSession, VoiceError> start_recording_session(const shell::AppHandle& app,
                                                                  const std::string& output_dir,
                                                                  Sender<std::string> error_sender,
                                                                  bool capture_mic) {
  // Refused before the folder or the file is touched, so nothing needs undoing.
  if (!capture_mic) return std::unexpected(VoiceError(Kind::NoMicrophone));
  return start_session(app, output_dir, std::move(error_sender), kRecording);
}

std::expected<CaptureSession, VoiceError> start_dictation_session(
    const shell::AppHandle& app, const std::string& output_dir, Sender<std::string> error_sender) {
  return start_session(app, output_dir, std::move(error_sender), kDictation);
}

// Consumes the session and sends one idle state event on every path. A cancelled recording keeps
// its file name in the result but has an empty path, zero size and zero duration.
std::expected<RecordingFile, std::string> finish_recording_session(const shell::AppHandle& app,
                                                                   CaptureSession session,
                                                                   bool cancel) {
  auto duration_ms = close_session(app, session);
  if (!duration_ms) {
    // The recording has ended all the same; a front end that was told "stopping" learns it.
    emit_recording_state(app, RecordingStatus::idle, 0);
    return std::unexpected(duration_ms.error());
  }
  if (cancel) {
    emit_recording_state(app, RecordingStatus::idle, 0);
    delete_if_present(session.output_path);
    return RecordingFile{session.file_name, "audio/wav", 0, "", 0};
  }
  // Sent before the size is read: if that read fails, the caller gets an error, but the front end
  // already knows that the recording is over.
  emit_recording_state(app, RecordingStatus::idle, *duration_ms);
  std::error_code ec;
  const auto size = fs::file_size(session.output_path, ec);
  if (ec) return std::unexpected(VoiceError(Kind::ReadRecordingMetadata, ec.message()).display());
  return RecordingFile{session.file_name, "audio/wav", size, session.output_path.string(),
                       *duration_ms};
}

// The outer expected carries a failed close, and the empty optional means cancelled. No state
// event is sent here; both callers send it, since the transcribing one must wait for the upload
// first.
std::expected<std::optional<SpeechCapture>, std::string> finish_dictation_session(
    const shell::AppHandle& app, CaptureSession session, bool cancel) {
  auto duration_ms = close_session(app, session);
  if (!duration_ms) return std::unexpected(duration_ms.error());
  if (cancel) {
    delete_if_present(session.output_path);
    return std::optional<SpeechCapture>{};
  }
  std::error_code ec;
  std::uint64_t size = fs::file_size(session.output_path, ec);
  // The size is only informative for a dictation, so an unreadable one becomes 0 instead of
  // failing the capture as it does for a recording.
  if (ec) size = 0;
  log_info(
      fmt::format("Speech capture finished: file_name={}, path={}, duration_ms={}, file_size={}",
                  session.file_name, session.output_path.string(), *duration_ms, size));
  return SpeechCapture{session.file_name, session.output_path, *duration_ms, size};
}

// Finishes as a cancel, which deletes the file, and answers with empty text, no path and zero
// duration.
std::expected<SpeechTranscriptionResult, std::string> discard_dictation_session(
    const shell::AppHandle& app, CaptureSession session) {
  auto finished = finish_dictation_session(app, std::move(session), true);
  // Every dictation that ends is announced, a failed one included, so no front end is left
  // showing it as running.
  emit_speech_state(app, SpeechTranscriptionStatus::idle, 0);
  if (!finished) return std::unexpected(finished.error());
  return SpeechTranscriptionResult{"", std::nullopt, 0};
}

// Closes the capture, requests the text and then decides what happens to the file. Every path
// sends one idle event: with duration 0 if closing failed, otherwise with the real duration, even
// when the request fails.
std::expected<SpeechTranscriptionResult, std::string> transcribe_dictation_session(
    const shell::AppHandle& app, CaptureSession session,
    const SpeechTranscriptionStartConfig& config) {
  auto finished = finish_dictation_session(app, std::move(session), false);
  if (!finished) {
    emit_speech_state(app, SpeechTranscriptionStatus::idle, 0);
    return std::unexpected(finished.error());
  }
  // The double dereference relies on cancel being false above; only a cancelled finish returns an
  // empty optional.
  const SpeechCapture& capture = **finished;
  const std::string path = capture.path.string();
  log_info(fmt::format(
      "Speech capture is ready for remote transcription: file_name={}, path={}, duration_ms={}, "
      "file_size={}",
      capture.file_name, path, capture.duration_ms, capture.file_size));

  // The microphone and the writer are already closed here, so the request reads a complete file
  // and does not hold the device.
  auto text =
      request_transcription(path, capture.file_name, config, services_of(app).transcription);
  if (!text) {
    std::string failure =
        report_speech_error(app, VoiceError(Kind::RemoteTranscriptionFailed, text.error()));
    // The error first, then the end of the dictation: the capture is over and its file kept.
    emit_speech_state(app, SpeechTranscriptionStatus::idle, capture.duration_ms);
    return std::unexpected(std::move(failure));
  }
  emit_speech_state(app, SpeechTranscriptionStatus::idle, capture.duration_ms);

  // Counts characters, not bytes, for the log lines: "né" is three bytes but counts as 2.
  std::size_t text_len = 0;
  for (std::size_t i = 0; i < text->size(); i += common::utf8_char_at(*text, i).length) ++text_len;
  std::error_code ec;
  // The size is read before any removal because the log needs it. It also shows whether the file
  // is still reachable: on error a kept file is reported without a path, and no removal is
  // attempted.
  const auto size = fs::file_size(capture.path, ec);
  if (config.keep_audio_file) {
    if (ec) return SpeechTranscriptionResult{*text, std::nullopt, capture.duration_ms};
    log_info(fmt::format(
        "Remote transcription completed and kept the audio file: file_name={}, path={}, "
        "duration_ms={}, file_size={}, text_len={}",
        capture.file_name, path, capture.duration_ms, size, text_len));
    return SpeechTranscriptionResult{*text, path, capture.duration_ms};
  }
  if (!ec) {
    log_info(
        fmt::format("Remote transcription completed and removed the audio file per configuration: "
                    "file_name={}, path={}, duration_ms={}, file_size={}, text_len={}",
                    capture.file_name, path, capture.duration_ms, size, text_len));
    // A failed removal is ignored, because the text is already there and is returned either way.
    fs::remove(capture.path, ec);
  }
  return SpeechTranscriptionResult{*text, std::nullopt, capture.duration_ms};
}

// Compares worker ids so that a worker ending late cannot clear a slot that a newer one has taken.
// Both slots are checked, since the worker may end while its recording is still pending or once it
// is active.
void clear_recording_worker_state(const shell::AppHandle& app, std::uint64_t worker) {
  auto state = app.try_state<VoiceState>();
  if (!state) return;
  std::optional<RecordingRuntime> pending, active;  // dropped after the lock is released
  auto held = state->slots.lock();
  if (!held) return;
  if ((*held)->pending_recording && (*held)->pending_recording->worker == worker)
    pending = std::exchange((*held)->pending_recording, std::nullopt);
  if ((*held)->active_recording && (*held)->active_recording->worker == worker)
    active = std::exchange((*held)->active_recording, std::nullopt);
}

void clear_dictation_worker_state(const shell::AppHandle& app, std::uint64_t worker) {
  auto state = app.try_state<VoiceState>();
  if (!state) return;
  // Declared before the lock so that it is destroyed after it: the runtime taken from the slot is
  // torn down with the mutex already free.
  std::optional<DictationRuntime> active;
  auto held = state->slots.lock();
  if (!held) return;
  if ((*held)->active_dictation && (*held)->active_dictation->worker == worker)
    active = std::exchange((*held)->active_dictation, std::nullopt);
}

}  // namespace quarvel::voice
