#pragma once

// The voice plugin's vocabulary: statuses, the records the commands answer, the dictation
// configuration the front end sends, the event payloads and their emitters, and VoiceError
// with its display texts. Records go out as compact JSON with camelCase keys in declared order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/args.h"
#include "shell/json.h"
#include "shell/typed_registry.h"

namespace quarvel::voice {

// The target of every voice log line.
inline constexpr const char* kCommandsTarget = "quarvel_voice::commands";

inline constexpr const char* kRecordingStateEvent = "recording://state-changed";
inline constexpr const char* kRecordingAmplitudeEvent = "recording://amplitude-changed";
inline constexpr const char* kRecordingErrorEvent = "recording://error";
inline constexpr const char* kSpeechStateEvent = "speech://state-changed";
inline constexpr const char* kSpeechAmplitudeEvent = "speech://amplitude-changed";
inline constexpr const char* kSpeechErrorEvent = "speech://error";

// Attachment recording and dictation keep separate status types with the same values.
enum class RecordingStatus { idle, recording, stopping };
enum class SpeechTranscriptionStatus { idle, recording, stopping };

std::string_view status_text(RecordingStatus status);
std::string_view status_text(SpeechTranscriptionStatus status);

struct RecordingFile {
  std::string file_name;
  std::string mime_type;
  std::uint64_t file_size = 0;
  std::string path;
  std::uint64_t duration_ms = 0;
};

struct RecordingSessionInfo {
  std::string file_name;
  std::string path;
};

template <class Status>
struct StatusSnapshot {
  Status status = Status::idle;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> active_file_path;
};
using RecordingStatusSnapshot = StatusSnapshot<RecordingStatus>;
using SpeechTranscriptionStatusSnapshot = StatusSnapshot<SpeechTranscriptionStatus>;

struct SpeechTranscriptionResult {
  std::string text;
  std::optional<std::string> file_path;
  std::uint64_t duration_ms = 0;
};

// What the front end hands over when dictation starts. Only its form is checked on reading;
// the address, language and rate are checked by the speech worker before capture begins.
struct SpeechTranscriptionStartConfig {
  std::optional<std::string> language;
  std::string api_url;
  std::map<std::string, std::string> request_headers;
  std::string sample_rate;
  bool keep_audio_file = true;
};

struct AmplitudeLevels {
  float level = 0;
  float rms = 0;
  float peak = 0;
};

shell::Json to_json(const RecordingFile& file);
shell::Json to_json(const RecordingSessionInfo& info);
shell::Json to_json(const RecordingStatusSnapshot& snapshot);
shell::Json to_json(const SpeechTranscriptionStatusSnapshot& snapshot);
shell::Json to_json(const SpeechTranscriptionResult& result);
shell::Json to_json(const AmplitudeLevels& levels);
// A 32-bit float as its shortest decimal form, so 0.36f goes out as 0.36.
shell::Json json_f32(float value);

class VoiceError {
 public:
  // NOLINTBEGIN(readability-identifier-naming): these values keep their published names
  enum class Kind {
    RecordingAlreadyInProgress,
    NoActiveRecording,
    NoMicrophone,
    MicrophoneConfig,
    CreateOutputFolder,
    CreateRecordingFile,
    CreateInputStream,
    StartInputStream,
    WriteRecordingFile,
    ReadRecordingMetadata,
    StartRecordingWorker,
    RecordingWorkerStartTimeout,
    RecordingStartupCancelled,
    SpeechAlreadyInProgress,
    NoActiveSpeech,
    MissingSpeechApiUrl,
    InvalidSpeechApiUrl,
    UnsupportedSpeechLanguage,
    UnsupportedSpeechSampleRate,
    RemoteTranscriptionFailed,
  };
  // NOLINTEND(readability-identifier-naming)

  explicit VoiceError(Kind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}
  static VoiceError start_timeout(std::uint64_t ms) {
    return VoiceError(Kind::RecordingWorkerStartTimeout, std::to_string(ms));
  }

  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  Kind kind_;
  std::string detail_;
};

// Emitters: each sends its event to every listener; a failed emission is ignored.
void emit_recording_state(const shell::AppHandle& app, RecordingStatus status,
                          std::uint64_t duration_ms);
void emit_speech_state(const shell::AppHandle& app, SpeechTranscriptionStatus status,
                       std::uint64_t duration_ms);
void emit_recording_amplitude(const shell::AppHandle& app, const AmplitudeLevels& levels);
void emit_amplitude(const shell::AppHandle& app, std::string_view event,
                    const AmplitudeLevels& levels);
// Emits the text as a bare JSON string.
void emit_error_text(const shell::AppHandle& app, std::string_view event, const std::string& text);
// Emit the error's text on the feature's error event and return it for the command's answer.
std::string report_recording_error(const shell::AppHandle& app, const VoiceError& error);
std::string report_speech_error(const shell::AppHandle& app, const VoiceError& error);

// "[voice_cmd] <text>" under the commands target.
void log_info(std::string_view text);
void log_warn(std::string_view text);
void log_error(std::string_view text);

// Read by the bindings generator only; nothing consults it at run time.
const shell::TypedRegistry& voice_typed_description();

}  // namespace quarvel::voice

namespace quarvel::shell::args {

template <>
struct Decoder<voice::SpeechTranscriptionStartConfig> {
  [[nodiscard]] static Result<voice::SpeechTranscriptionStartConfig> decode(const Json& v);
};

}  // namespace quarvel::shell::args
