// The typed description of the voice plugin: its commands with their arguments and results,
// and its records with their fields, for generating the front end's bindings.

#include "plugins/voice/src/events.h"

namespace quarvel::voice {
namespace {

using shell::Json;

Json command(const char* name, Json args, const char* result, const char* docs = "") {
  Json c = Json::object();
  c["name"] = name;
  c["async"] = std::string_view(name) != "is_macos" &&
               std::string_view(name) != "supports_system_audio_capture";
  c["args"] = std::move(args);
  c["result"] = result;
  c["error"] = "string";
  c["docs"] = docs;
  return c;
}

Json arg(const char* name, const char* type) {
  return Json::object({{"name", name}, {"type", type}});
}

Json field(const char* name, const char* type, bool optional = false) {
  return Json::object({{"name", name}, {"type", type}, {"optional", optional}});
}

Json record(const char* name, const char* module, const char* docs, Json fields) {
  Json r = Json::object();
  r["name"] = name;
  r["declaredIn"] = module;
  r["docs"] = docs;
  r["fields"] = std::move(fields);
  return r;
}

}  // namespace

const Json& voice_typed_description() {
  static const Json description = [] {
    Json d = Json::object();
    d["plugin"] = "voice";
    Json none = Json::array();
    d["commands"] = Json::array({
        command("is_macos", none, "boolean"),
        command("supports_system_audio_capture", none, "boolean"),
        command("check_microphone_permission", none, "boolean"),
        command("request_microphone_permission", none, "boolean"),
        command("open_microphone_settings", none, "null"),
        command("check_audio_capture_permission", none, "boolean"),
        command("open_audio_capture_settings", none, "null",
                "Opens the system's permission page for audio capture. In this build the "
                "command does nothing."),
        command("get_recording_status", none, "RecordingStatusSnapshot"),
        command("start_recording",
                Json::array({arg("output_dir", "string"), arg("capture_mic", "boolean"),
                             arg("capture_system", "boolean")}),
                "RecordingSessionInfo"),
        command("stop_recording", none, "RecordingFile"),
        command("cancel_recording", none, "null"),
        command("get_transcription_status", none, "SpeechTranscriptionStatusSnapshot"),
        command("start_transcription",
                Json::array(
                    {arg("output_dir", "string"), arg("config", "SpeechTranscriptionStartConfig")}),
                "null"),
        command("stop_transcription", none, "SpeechTranscriptionResult"),
        command("cancel_transcription", none, "null"),
    });
    const char* status = "\"idle\" | \"recording\" | \"stopping\"";
    d["types"] = Json::array({
        record("RecordingStatus", "events", "The state of an attachment recording.",
               Json::array({field("value", status)})),
        record("SpeechTranscriptionStatus", "events",
               "The back end's state of the speech-input session.",
               Json::array({field("value", status)})),
        record("RecordingFile", "events", "A finished attachment recording.",
               Json::array({field("fileName", "string"), field("mimeType", "string"),
                            field("fileSize", "number"), field("path", "string"),
                            field("durationMs", "number")})),
        record("RecordingSessionInfo", "events", "A started attachment recording.",
               Json::array({field("fileName", "string"), field("path", "string")})),
        record("RecordingStatusSnapshot", "events", "The attachment recording's status now.",
               Json::array({field("status", "RecordingStatus"), field("durationMs", "number"),
                            field("activeFilePath", "string | null")})),
        record("SpeechTranscriptionResult", "events", "The text of a finished dictation.",
               Json::array({field("text", "string"), field("filePath", "string | null"),
                            field("durationMs", "number")})),
        record(
            "SpeechTranscriptionStatusSnapshot", "events", "The dictation's status now.",
            Json::array({field("status", "SpeechTranscriptionStatus"),
                         field("durationMs", "number"), field("activeFilePath", "string | null")})),
        record(
            "SpeechTranscriptionStartConfig", "events",
            "The minimal configuration the front end passes when it starts speech input. "
            "All product policy lives in the front end; the back end checks the baseline "
            "and carries it out.",
            Json::array({field("language", "string | null", true), field("apiUrl", "string"),
                         field("requestHeaders", "Record<string, string>", true),
                         field("sampleRate", "string"), field("keepAudioFile", "boolean", true)})),
    });
    return d;
  }();
  return description;
}

}  // namespace quarvel::voice
