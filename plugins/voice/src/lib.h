#pragma once

// The voice plugin: attachment recording and dictation from the default microphone. Set-up
// manages an empty VoiceState; the invoke handler answers the two platform queries at once and
// runs every other command as a task on the runtime.

#include <array>
#include <string_view>

#include "shell/plugin.h"

namespace quarvel::voice {

inline constexpr const char* kPluginName = "voice";

// The commands in the order of the typed description.
inline constexpr std::array<std::string_view, 15> kCommands = {"is_macos",
                                                               "supports_system_audio_capture",
                                                               "check_microphone_permission",
                                                               "request_microphone_permission",
                                                               "open_microphone_settings",
                                                               "check_audio_capture_permission",
                                                               "open_audio_capture_settings",
                                                               "get_recording_status",
                                                               "start_recording",
                                                               "stop_recording",
                                                               "cancel_recording",
                                                               "get_transcription_status",
                                                               "start_transcription",
                                                               "stop_transcription",
                                                               "cancel_transcription"};

bool voice_invoke_handler(shell::Invoke& invoke);
shell::Result<void> voice_plugin_setup(const shell::AppHandle& app);
shell::Result<shell::Plugin> voice_plugin_init();

}  // namespace quarvel::voice
