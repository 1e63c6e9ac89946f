#pragma once

// The dictation configuration's baseline check and the upload of a finished WAV file to the
// speech-to-text endpoint the front end names. Both block the calling thread (the speech
// worker) and neither touches the plugin's state or emits events.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "plugins/voice/src/events.h"

namespace quarvel::voice {

// The display text of the first failing check: address, language, sample rate.
[[nodiscard]] std::expected<void, std::string> validate_speech_config(
    const SpeechTranscriptionStartConfig& config);

struct TranscriptionLimits {
  // Applies until the answer's head arrives, and again to reading its body.
  std::chrono::milliseconds timeout{120'000};
};

// Uploads the file as a multipart form and answers the service's text, possibly empty.
[[nodiscard]] std::expected<std::string, std::string> request_transcription(
    const std::string& path, const std::string& file_name,
    const SpeechTranscriptionStartConfig& config, const TranscriptionLimits& limits = {});

// "200 OK", "401 Unauthorized", "599 <unknown status code>": the phrases are RFC 9110's.
std::string status_with_reason(long code);

}  // namespace quarvel::voice
