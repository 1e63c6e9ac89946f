#pragma once

// The voice plugin: attachment recording and dictation from the default microphone. Every
// command but the two platform queries waits on a worker thread, so those run as runtime tasks
// and the loop that delivers page messages never blocks on a device or an upload.

#include "shell/plugin.h"

namespace quarvel::voice {

inline constexpr const char* kPluginName = "voice";

// The handler takes exactly the commands of the typed description (voice_typed_description).
bool voice_invoke_handler(shell::Invoke& invoke);
[[nodiscard]] shell::Result<void> voice_plugin_setup(const shell::AppHandle& app);
[[nodiscard]] shell::Result<shell::Plugin> voice_plugin_init();

}  // namespace quarvel::voice
