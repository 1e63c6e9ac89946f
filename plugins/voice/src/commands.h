#pragma once

// The recording and dictation commands and the workers behind them. A session lives on one
// thread from start to finish, which alone touches its device and file, so none of that needs a
// lock; commands only send it messages and wait for the reply, and VoiceState tells them which
// worker to ask.

#include <expected>
#include <string>

#include "plugins/voice/src/events.h"
#include "plugins/voice/src/state.h"
#include "shell/app.h"

namespace quarvel::voice {

using CommandResult = std::expected<shell::Json, std::string>;

[[nodiscard]] CommandResult get_recording_status(const shell::AppHandle& app, VoiceState& state);
[[nodiscard]] CommandResult start_recording(const shell::AppHandle& app, VoiceState& state,
                                            std::string output_dir, bool capture_mic,
                                            bool capture_system);
[[nodiscard]] CommandResult stop_recording(const shell::AppHandle& app, VoiceState& state);
[[nodiscard]] CommandResult cancel_recording(const shell::AppHandle& app, VoiceState& state);

[[nodiscard]] CommandResult get_transcription_status(const shell::AppHandle& app,
                                                     VoiceState& state);
[[nodiscard]] CommandResult start_transcription(const shell::AppHandle& app, VoiceState& state,
                                                std::string output_dir,
                                                SpeechTranscriptionStartConfig config);
[[nodiscard]] CommandResult stop_transcription(const shell::AppHandle& app, VoiceState& state);
[[nodiscard]] CommandResult cancel_transcription(const shell::AppHandle& app, VoiceState& state);

}  // namespace quarvel::voice
