// The typed description of the voice plugin: its commands with their arguments and results,
// and its records with their fields, for generating the front end's bindings.

#include "plugins/voice/src/events.h"

namespace quarvel::voice {
namespace {

using shell::TypedArgument;
using shell::TypedCommand;
using shell::TypedField;
using shell::TypedType;

// Arguments and result are type names written as text, so a misspelt one is not caught when this
// compiles. The text has to name a front-end type or one of the records listed below.
TypedCommand command(const char* name, std::vector<TypedArgument> args, const char* result,
                     const char* docs = "") {
  const std::string_view n(name);
  // A command counts as asynchronous unless it is one of these two names, so a new synchronous
  // command has to be added to this test. Comparing through the string_view compares the
  // characters; comparing the bare pointers would not.
  return TypedCommand{.name = name,
                      .is_async = n != "is_macos" && n != "supports_system_audio_capture",
                      .arguments = std::move(args),
                      .result_type = result,
                      .documentation = docs};
}

// Optional means the key may be left out, which is separate from a value that may be null. The
// type text says the latter with "| null", so language below, which allows both, needs both.
TypedField field(const char* name, const char* type, bool optional = false) {
  return TypedField{.name = name, .type = type, .optional = optional};
}

// The fields come last here so that a call reads as a heading followed by its list.
TypedType record(const char* name, const char* module, const char* docs,
                 std::vector<TypedField> fields) {
  return TypedType{
      .name = name, .fields = std::move(fields), .documentation = docs, .module = module};
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The language makes that first construction happen once even if two threads call together.
const shell::TypedRegistry& voice_typed_description() {
  // All of this is written by hand and nothing ties it to the C++ types. A renamed key in a
  // to_json function or in the configuration decoder, or a changed command result, has to be
  // repeated here, or the generated bindings will describe data that the back end does not send or
  // accept.
  static const shell::TypedRegistry description{
      .plugin = "voice",
      .commands =
          {
              command("is_macos", {}, "boolean"),
              command("supports_system_audio_capture", {}, "boolean"),
              command("check_microphone_permission", {}, "boolean"),
              command("request_microphone_permission", {}, "boolean"),
              command("open_microphone_settings", {}, "null"),
              command("check_audio_capture_permission", {}, "boolean"),
              command("open_audio_capture_settings", {}, "null",
                      "Opens the system's permission page for audio capture. In this build the "
                      "command does nothing."),
              command("get_recording_status", {}, "RecordingStatusSnapshot"),
              command("start_recording",
                      {{"output_dir", "string"},
                       {"capture_mic", "boolean"},
                       {"capture_system", "boolean"}},
                      "RecordingSessionInfo"),
              command("stop_recording", {}, "RecordingFile"),
              command("cancel_recording", {}, "null"),
              command("get_transcription_status", {}, "SpeechTranscriptionStatusSnapshot"),
              command("start_transcription",
                      {{"output_dir", "string"}, {"config", "SpeechTranscriptionStartConfig"}},
                      "null"),
              command("stop_transcription", {}, "SpeechTranscriptionResult"),
              command("cancel_transcription", {}, "null"),
          },
      .types =
          [] {
            // The three texts have to match kStatusTexts in events.cpp, which supplies the words
            // that are really sent. Both status records share this one string, and the function
            // called on the spot exists to give it a place to live.
            const char* status = "\"idle\" | \"recording\" | \"stopping\"";
            // The field names are the JSON keys, not the C++ members: durationMs stands for
            // duration_ms. In the start configuration, the three fields marked optional are the
            // ones the decoder lets an object omit, while apiUrl and sampleRate are refused when
            // missing.
            return std::vector<TypedType>{
                record("RecordingStatus", "events", "The state of an attachment recording.",
                       {field("value", status)}),
                record("SpeechTranscriptionStatus", "events",
                       "The back end's state of the speech-input session.",
                       {field("value", status)}),
                record("RecordingFile", "events", "A finished attachment recording.",
                       {field("fileName", "string"), field("mimeType", "string"),
                        field("fileSize", "number"), field("path", "string"),
                        field("durationMs", "number")}),
                record("RecordingSessionInfo", "events", "A started attachment recording.",
                       {field("fileName", "string"), field("path", "string")}),
                record("RecordingStatusSnapshot", "events",
                       "The attachment recording's status now.",
                       {field("status", "RecordingStatus"), field("durationMs", "number"),
                        field("activeFilePath", "string | null")}),
                record("SpeechTranscriptionResult", "events", "The text of a finished dictation.",
                       {field("text", "string"), field("filePath", "string | null"),
                        field("durationMs", "number")}),
                record("SpeechTranscriptionStatusSnapshot", "events", "The dictation's status now.",
                       {field("status", "SpeechTranscriptionStatus"), field("durationMs", "number"),
                        field("activeFilePath", "string | null")}),
                record("SpeechTranscriptionStartConfig", "events",
                       "The minimal configuration the front end passes when it starts speech "
                       "input. All product policy lives in the front end; the back end checks "
                       "the baseline and carries it out.",
                       {field("language", "string | null", true), field("apiUrl", "string"),
                        field("requestHeaders", "Record<string, string>", true),
                        field("sampleRate", "string"), field("keepAudioFile", "boolean", true)}),
            };
          }(),
  };
  return description;
}

}  // namespace quarvel::voice
