#pragma once

// One capture from microphone to WAV file. Only the worker thread that started a session
// finishes it, and only after the stream is gone: the audio callbacks write into the file from
// the audio library's own thread, so finalising earlier would race them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_input.h"
#include "plugins/voice/src/events.h"
#include "plugins/voice/src/pipeline.h"
#include "plugins/voice/src/speech_upload.h"
#include "shell/app.h"

namespace quarvel::voice {

// What the plugin reaches the outside world through; managed by tests that replace the audio
// device or shorten the limits, otherwise the defaults below.
struct VoiceServices {
  std::shared_ptr<platform::audio::AudioHost> audio;  // none: the system's (PortAudio)
  std::chrono::milliseconds recording_start_timeout{8'000};
  std::chrono::milliseconds worker_poll{120};
  TranscriptionLimits transcription;
  WallClockMs now_ms = system_now_ms;
};

// The managed services, or the defaults when none are managed.
VoiceServices services_of(const shell::AppHandle& app);

struct CaptureSession {
  std::unique_ptr<platform::audio::InputDevice> device;
  std::unique_ptr<platform::audio::InputStream> stream;  // dropping it ends the callbacks
  std::filesystem::path output_path;
  std::string file_name;
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<WriterSlot> writer;
  bool dictation = false;
};

struct SpeechCapture {
  std::string file_name;
  std::filesystem::path path;
  std::uint64_t duration_ms = 0;
  std::uint64_t file_size = 0;
};

inline constexpr std::uint32_t kDictationSampleRate = 16'000;

[[nodiscard]] std::expected<CaptureSession, VoiceError> start_recording_session(
    const shell::AppHandle& app, const std::string& output_dir, Sender<std::string> error_sender,
    bool capture_mic);
[[nodiscard]] std::expected<CaptureSession, VoiceError> start_dictation_session(
    const shell::AppHandle& app, const std::string& output_dir, Sender<std::string> error_sender);

[[nodiscard]] std::expected<RecordingFile, std::string> finish_recording_session(
    const shell::AppHandle& app, CaptureSession session, bool cancel);
[[nodiscard]] std::expected<std::optional<SpeechCapture>, std::string> finish_dictation_session(
    const shell::AppHandle& app, CaptureSession session, bool cancel);
[[nodiscard]] std::expected<SpeechTranscriptionResult, std::string> discard_dictation_session(
    const shell::AppHandle& app, CaptureSession session);
[[nodiscard]] std::expected<SpeechTranscriptionResult, std::string> transcribe_dictation_session(
    const shell::AppHandle& app, CaptureSession session,
    const SpeechTranscriptionStartConfig& config);

// Empty the slots that still belong to `worker`; a poisoned lock leaves them as they are.
void clear_recording_worker_state(const shell::AppHandle& app, std::uint64_t worker);
void clear_dictation_worker_state(const shell::AppHandle& app, std::uint64_t worker);

// "recording-20260101-120000.wav" for the given UTC time.
std::string session_file_name(std::string_view prefix, std::chrono::system_clock::time_point when);

}  // namespace quarvel::voice
