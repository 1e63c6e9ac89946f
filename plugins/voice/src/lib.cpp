/*
 * Routes page calls to the voice commands. The handler claims a call only when its name is in the
 * typed description, answers two platform queries on the spot and spawns a task for the rest. In
 * that task run_command picks the command, reads its arguments and returns one result, which
 * either resolves or rejects the call. The commands share the single VoiceState that setup manages
 * on the app.
 */
#include "plugins/voice/src/lib.h"

#include <algorithm>

#include "plugins/voice/src/commands.h"
#include "shell/app.h"
#include "shell/args.h"

namespace quarvel::voice {
namespace {

using shell::Json;

[[nodiscard]] CommandResult run_command(const shell::Invoke& invoke) {
  const std::string& name = invoke.command();
  const shell::AppHandle app = invoke.app();
  if (name == "check_microphone_permission" || name == "request_microphone_permission")
    return Json(true);
  if (name == "check_audio_capture_permission") return Json(false);
  if (name == "open_microphone_settings" || name == "open_audio_capture_settings")
    return Json(nullptr);

  // Fetched only after the permission and settings names are answered, so those never touch the
  // shared state.
  VoiceState& state = app.state<VoiceState>();
  if (name == "get_recording_status") return get_recording_status(app, state);
  if (name == "stop_recording") return stop_recording(app, state);
  if (name == "cancel_recording") return cancel_recording(app, state);
  if (name == "get_transcription_status") return get_transcription_status(app, state);
  if (name == "stop_transcription") return stop_transcription(app, state);
  if (name == "cancel_transcription") return cancel_transcription(app, state);

  // Both start commands need this argument. Each failed read returns at once, so the caller gets
  // the first error and no capture has begun.
  auto output_dir = shell::args::get<std::string>(invoke, "outputDir");
  if (!output_dir) return std::unexpected(output_dir.error());
  if (name == "start_recording") {
    auto mic = shell::args::get<bool>(invoke, "captureMic");
    if (!mic) return std::unexpected(mic.error());
    auto system = shell::args::get<bool>(invoke, "captureSystem");
    if (!system) return std::unexpected(system.error());
    return start_recording(app, state, std::move(*output_dir), *mic, *system);
  }
  // No name test guards this last step: whatever was not matched above runs as
  // start_transcription, so a newly described command needs its own branch higher up.
  auto config = shell::args::get<SpeechTranscriptionStartConfig>(invoke, "config");
  if (!config) return std::unexpected(config.error());
  return start_transcription(app, state, std::move(*output_dir), std::move(*config));
}

}  // namespace

bool voice_invoke_handler(shell::Invoke& invoke) {
  const std::string& name = invoke.command();
  const auto& described = voice_typed_description().commands;
  if (std::ranges::find(described, name, &shell::TypedCommand::name) == described.end())
    return false;
  if (name == "is_macos" || name == "supports_system_audio_capture") {
    invoke.resolve(Json(false));
    return true;
  }
  // The task holds its own copy of the invoke, because it can outlast the reference passed to the
  // handler.
  invoke.app().spawn([invoke]() {
    CommandResult result = run_command(invoke);
    if (result)
      invoke.resolve(std::move(*result));
    else
      invoke.reject(result.error());
  });
  return true;
}

shell::Result<void> voice_plugin_setup(const shell::AppHandle& app) {
  app.manage_new<VoiceState>();
  return {};
}

shell::Result<shell::Plugin> voice_plugin_init() {
  shell::PluginSpec spec;
  spec.name = kPluginName;
  spec.setup = voice_plugin_setup;
  spec.invoke_handler = voice_invoke_handler;
  return shell::Plugin::create(std::move(spec));
}

}  // namespace quarvel::voice
