/*
 * Turns the voice plugin's records and errors into the JSON and text that the front end receives,
 * and reads the dictation configuration that it sends back. Outgoing data passes through to_json
 * or state_change to one quiet emitter, so a lost event does not fail the command behind it. An
 * error is rendered once by VoiceError::display, and the same text serves both the event and the
 * command's answer. Incoming configuration may be an object or a positional array, and both forms
 * share one member reader, whose numbering has to agree with the key table.
 */
#include "plugins/voice/src/events.h"

#include <array>
#include <charconv>
#include <cstdlib>

#include "log/log.h"

namespace quarvel::voice {

using shell::Json;

namespace {

// Indexed by the numeric value of either status enum, so the order here has to follow both
// declarations: stopping is 2 and gives the third text.
constexpr std::array<std::string_view, 3> kStatusTexts = {"idle", "recording", "stopping"};

// An absent text becomes an explicit null, so the key is present in the output either way.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// One body serves both snapshot types; the status's own type picks the matching status_text
// overload.
template <class Status>
Json snapshot_json(const StatusSnapshot<Status>& s) {
  Json out = Json::object();
  out["status"] = status_text(s.status);
  out["durationMs"] = s.duration_ms;
  out["activeFilePath"] = optional_text(s.active_file_path);
  return out;
}

void emit_quietly(const shell::AppHandle& app, std::string_view event, const Json& payload) {
  (void)app.emit(event, payload);
}

// The payload of both state events: a status snapshot without the file path. The duration is
// whatever the caller passes, and the dictation commands pass 0.
Json state_change(std::string_view status, std::uint64_t duration_ms) {
  Json out = Json::object();
  out["status"] = status;
  out["durationMs"] = duration_ms;
  return out;
}

}  // namespace

// The index is not checked, so a value cast from outside the enum would read past the table.
std::string_view status_text(RecordingStatus status) {
  return kStatusTexts[static_cast<std::size_t>(status)];
}
std::string_view status_text(SpeechTranscriptionStatus status) {
  return kStatusTexts[static_cast<std::size_t>(status)];
}

// Widening 0.36f straight to a double would print as 0.36000001430511475. Writing the float's
// shortest digits and reading them back as a double gives the double nearest to 0.36, which prints
// short.
Json json_f32(float value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // Falls back to plain widening if the digits do not fit. The shortest form of a float is far
  // below 32 characters, which also leaves room for the terminator that strtod needs.
  if (ec != std::errc()) return Json(static_cast<double>(value));
  *end = '\0';
  return Json(std::strtod(buf, nullptr));
}

Json to_json(const RecordingFile& f) {
  Json out = Json::object();
  out["fileName"] = f.file_name;
  out["mimeType"] = f.mime_type;
  out["fileSize"] = f.file_size;
  out["path"] = f.path;
  out["durationMs"] = f.duration_ms;
  return out;
}

Json to_json(const RecordingSessionInfo& info) {
  Json out = Json::object();
  out["fileName"] = info.file_name;
  out["path"] = info.path;
  return out;
}

Json to_json(const RecordingStatusSnapshot& s) {
  return snapshot_json(s);
}
Json to_json(const SpeechTranscriptionStatusSnapshot& s) {
  return snapshot_json(s);
}

Json to_json(const SpeechTranscriptionResult& r) {
  Json out = Json::object();
  out["text"] = r.text;
  out["filePath"] = optional_text(r.file_path);
  out["durationMs"] = r.duration_ms;
  return out;
}

Json to_json(const AmplitudeLevels& levels) {
  Json out = Json::object();
  out["level"] = json_f32(levels.level);
  out["rms"] = json_f32(levels.rms);
  out["peak"] = json_f32(levels.peak);
  return out;
}

// The detail is used just by the kinds whose text ends or continues with it; for the others, such
// as NoMicrophone, a detail passed in is dropped. The switch has no default, so a compiler can
// warn when a new kind lacks its text.
std::string VoiceError::display() const {
  using K = Kind;
  switch (kind_) {
    case K::RecordingAlreadyInProgress:
      return "A recording is already in progress";
    case K::NoActiveRecording:
      return "No recording is currently in progress";
    case K::NoMicrophone:
      return "No microphone was found";
    case K::MicrophoneConfig:
      return "Failed to read the default microphone configuration: " + detail_;
    case K::CreateOutputFolder:
      return "Failed to create the recording output folder: " + detail_;
    case K::CreateRecordingFile:
      return "Failed to create the recording file: " + detail_;
    case K::CreateInputStream:
      return "Failed to create the audio input stream: " + detail_;
    case K::StartInputStream:
      return "Failed to start the audio input stream: " + detail_;
    case K::WriteRecordingFile:
      return "Failed to write the recording file: " + detail_;
    case K::ReadRecordingMetadata:
      return "Failed to read the recording file metadata: " + detail_;
    case K::StartRecordingWorker:
      return "Failed to start the recording worker: " + detail_;
    case K::RecordingWorkerStartTimeout:
      // The detail is bare digits and the unit is added here: start_timeout(5000) gives "after
      // 5000 ms".
      return "Timed out while starting the recording worker after " + detail_ + " ms";
    case K::RecordingStartupCancelled:
      return "Recording startup was cancelled";
    case K::SpeechAlreadyInProgress:
      return "A speech transcription session is already in progress";
    case K::NoActiveSpeech:
      return "No speech transcription session is currently in progress";
    case K::MissingSpeechApiUrl:
      return "A speech transcription API URL is required before starting speech input";
    case K::InvalidSpeechApiUrl:
      return "The speech transcription API URL is invalid: " + detail_;
    case K::UnsupportedSpeechLanguage:
      return "The selected speech language is not supported: " + detail_;
    case K::UnsupportedSpeechSampleRate:
      return "The speech transcription sample rate is not supported: " + detail_;
    case K::RemoteTranscriptionFailed:
      return "Failed to transcribe audio with the remote speech API: " + detail_;
  }
  // Reached just for a value outside the enum, and gives an empty text.
  return {};
}

void emit_recording_state(const shell::AppHandle& app, RecordingStatus status,
                          std::uint64_t duration_ms) {
  emit_quietly(app, kRecordingStateEvent, state_change(status_text(status), duration_ms));
}

void emit_speech_state(const shell::AppHandle& app, SpeechTranscriptionStatus status,
                       std::uint64_t duration_ms) {
  emit_quietly(app, kSpeechStateEvent, state_change(status_text(status), duration_ms));
}

void emit_recording_amplitude(const shell::AppHandle& app, const AmplitudeLevels& levels) {
  emit_amplitude(app, kRecordingAmplitudeEvent, levels);
}

void emit_amplitude(const shell::AppHandle& app, std::string_view event,
                    const AmplitudeLevels& levels) {
  emit_quietly(app, event, to_json(levels));
}

void emit_error_text(const shell::AppHandle& app, std::string_view event, const std::string& text) {
  emit_quietly(app, event, Json(text));
}

std::string report_recording_error(const shell::AppHandle& app, const VoiceError& error) {
  std::string text = error.display();
  emit_error_text(app, kRecordingErrorEvent, text);
  return text;
}

// Calling this twice for one failure would send two events, so code that receives the returned
// text passes it on as it is.
std::string report_speech_error(const shell::AppHandle& app, const VoiceError& error) {
  std::string text = error.display();
  emit_error_text(app, kSpeechErrorEvent, text);
  return text;
}

void log_info(std::string_view text) {
  log::info(kCommandsTarget, "[voice_cmd] " + std::string(text));
}
void log_warn(std::string_view text) {
  log::warn(kCommandsTarget, "[voice_cmd] " + std::string(text));
}
void log_error(std::string_view text) {
  log::error(kCommandsTarget, "[voice_cmd] " + std::string(text));
}

}  // namespace quarvel::voice

namespace quarvel::shell::args {

namespace {

constexpr std::string_view kConfigStruct = "struct SpeechTranscriptionStartConfig";
// The number is written out by hand and has to change with the count of members.
constexpr std::string_view kConfigStructLength =
    "struct SpeechTranscriptionStartConfig with 5 elements";

// One member of the configuration, decoded into `config`; the member's own message on failure.
[[nodiscard]] Result<void> read_member(voice::SpeechTranscriptionStartConfig& config,
                                       std::size_t index, const Json& value) {
  // The index is both the position in kConfigKeys and the place in a positional array, so
  // reordering one means reordering the others.
  switch (index) {
    case 0: {
      auto language = Decoder<std::optional<std::string>>::decode(value);
      if (!language) return std::unexpected(language.error());
      config.language = std::move(*language);
      return {};
    }
    case 1: {
      auto url = Decoder<std::string>::decode(value);
      if (!url) return std::unexpected(url.error());
      config.api_url = std::move(*url);
      return {};
    }
    case 2: {
      auto headers = Decoder<std::map<std::string, std::string>>::decode(value);
      if (!headers) return std::unexpected(headers.error());
      config.request_headers = std::move(*headers);
      return {};
    }
    case 3: {
      auto rate = Decoder<std::string>::decode(value);
      if (!rate) return std::unexpected(rate.error());
      config.sample_rate = std::move(*rate);
      return {};
    }
    // Stands for index 4. Any higher index would land here too, so a sixth member needs its own
    // case.
    default: {
      auto keep = Decoder<bool>::decode(value);
      if (!keep) return std::unexpected(keep.error());
      config.keep_audio_file = *keep;
      return {};
    }
  }
}

// The order decides more than the names: the checks for missing fields below use the fixed places
// 1 and 3.
constexpr std::array<std::string_view, 5> kConfigKeys = {"language", "apiUrl", "requestHeaders",
                                                         "sampleRate", "keepAudioFile"};

}  // namespace

// Accepts the configuration by name or by place. It stops at the first member that fails to
// decode, and members that are left out keep the defaults of the struct.
Result<voice::SpeechTranscriptionStartConfig>
Decoder<voice::SpeechTranscriptionStartConfig>::decode(const Json& v) {
  voice::SpeechTranscriptionStartConfig config;
  if (v.is_object()) {
    std::array<bool, 5> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      // A key that matches no name falls through the loop and is ignored. "sampleRate" matches at
      // 3, so its value is read as member 3 and seen[3] is set.
      for (std::size_t i = 0; i < kConfigKeys.size(); ++i) {
        if (it.key() != kConfigKeys[i]) continue;
        if (auto read = read_member(config, i, it.value()); !read)
          return std::unexpected(read.error());
        seen[i] = true;
      }
    }
    // Just the two required members are checked. When both are missing, apiUrl is the one
    // reported.
    if (!seen[1]) return std::unexpected(missing_field("apiUrl"));
    if (!seen[3]) return std::unexpected(missing_field("sampleRate"));
    return config;
  }
  if (v.is_array()) {
    // Positional callers may stop early only where a member is optional; a shorter array
    // is a mistake worth refusing rather than guessing which value it meant.
    const std::size_t n = v.size();
    // With two values, members 0 and 1 are read, 2 keeps its default and 3 is refused with length
    // 2. With four, just keepAudioFile keeps its default, which is true. So the accepted lengths
    // are four and five, and language, which an object may omit, needs its place here.
    for (std::size_t i = 0; i < kConfigKeys.size(); ++i) {
      if (i >= n) {
        if (i == 2 || i == 4) continue;  // defaults
        return std::unexpected(invalid_length(n, kConfigStructLength));
      }
      if (auto read = read_member(config, i, v[i]); !read) return std::unexpected(read.error());
    }
    // Tested after the members are read, so a wrong type among the first five is reported before
    // the excess. Six good values are refused with length 6.
    if (n > kConfigKeys.size())
      return std::unexpected(invalid_length(n, "fewer elements in array"));
    return config;
  }
  // Whatever is neither an object nor an array ends here, null included.
  return std::unexpected(invalid_type(v, kConfigStruct));
}

}  // namespace quarvel::shell::args
