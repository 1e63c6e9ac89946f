// The voice plugin's vocabulary: record JSON, the error texts, and the reader of the dictation
// configuration.

#include <gtest/gtest.h>

#include "plugins/voice/src/events.h"
#include "plugins/voice/src/lib.h"
#include "shell/args.h"

namespace quarvel::voice {
namespace {

using shell::Json;
using K = VoiceError::Kind;

// The exact strings fix the order of the keys as well as their names. The file size of 12345678901
// does not fit in 32 bits (the limit is 4294967295), so narrowing that field would fail here.
TEST(VoiceRecords, SerialiseCompactlyWithKeysInDeclaredOrder) {
  EXPECT_EQ(to_json(RecordingFile{"recording-1.wav", "audio/wav", 12345678901ull, "/r/a.wav", 1500})
                .dump(),
            R"({"fileName":"recording-1.wav","mimeType":"audio/wav","fileSize":12345678901,)"
            R"("path":"/r/a.wav","durationMs":1500})");
  EXPECT_EQ(to_json(RecordingSessionInfo{"a.wav", "/r/a.wav"}).dump(),
            R"({"fileName":"a.wav","path":"/r/a.wav"})");
  // A snapshot made with no values already means idle, and its missing path is written as null and
  // not left out.
  EXPECT_EQ(to_json(RecordingStatusSnapshot{}).dump(),
            R"({"status":"idle","durationMs":0,"activeFilePath":null})");
  EXPECT_EQ(
      to_json(SpeechTranscriptionStatusSnapshot{SpeechTranscriptionStatus::recording, 42, "/d.wav"})
          .dump(),
      R"({"status":"recording","durationMs":42,"activeFilePath":"/d.wav"})");
  // The text keeps its outer spaces, and a result whose audio was not kept still has the filePath
  // key.
  EXPECT_EQ(to_json(SpeechTranscriptionResult{" hi ", std::nullopt, 7}).dump(),
            R"({"text":" hi ","filePath":null,"durationMs":7})");
  // 32-bit levels go out in their shortest form, not as the nearest double.
  EXPECT_EQ(to_json(AmplitudeLevels{0.36f, 1.0f, 0.0f}).dump(),
            R"({"level":0.36,"rms":1.0,"peak":0.0})");
  // These values have no exact binary form. Widened to double first, 0.36f would come out as
  // 0.36000001430511475, which is what the expected text rules out.
  EXPECT_EQ(to_json(AmplitudeLevels{0.2529f, 0.4478f, 0.8027f}).dump(),
            R"({"level":0.2529,"rms":0.4478,"peak":0.8027})");
}

// Errors that carry a detail put it after a colon at the end, shown here with "x". The timeout has
// its number inside the sentence, so it is built by a function that takes the milliseconds. Other
// tests compare answers and events with these same texts, so a change of wording must be made
// there too.
TEST(VoiceRecords, EveryErrorHasItsDisplayText) {
  const std::pair<VoiceError, const char*> table[] = {
      {VoiceError(K::RecordingAlreadyInProgress), "A recording is already in progress"},
      {VoiceError(K::NoActiveRecording), "No recording is currently in progress"},
      {VoiceError(K::NoMicrophone), "No microphone was found"},
      {VoiceError(K::MicrophoneConfig, "x"),
       "Failed to read the default microphone configuration: x"},
      {VoiceError(K::CreateOutputFolder, "x"), "Failed to create the recording output folder: x"},
      {VoiceError(K::CreateRecordingFile, "x"), "Failed to create the recording file: x"},
      {VoiceError(K::CreateInputStream, "x"), "Failed to create the audio input stream: x"},
      {VoiceError(K::StartInputStream, "x"), "Failed to start the audio input stream: x"},
      {VoiceError(K::WriteRecordingFile, "x"), "Failed to write the recording file: x"},
      {VoiceError(K::ReadRecordingMetadata, "x"), "Failed to read the recording file metadata: x"},
      {VoiceError(K::StartRecordingWorker, "x"), "Failed to start the recording worker: x"},
      {VoiceError::start_timeout(8000),
       "Timed out while starting the recording worker after 8000 ms"},
      {VoiceError(K::RecordingStartupCancelled), "Recording startup was cancelled"},
      {VoiceError(K::SpeechAlreadyInProgress),
       "A speech transcription session is already in progress"},
      {VoiceError(K::NoActiveSpeech), "No speech transcription session is currently in progress"},
      {VoiceError(K::MissingSpeechApiUrl),
       "A speech transcription API URL is required before starting speech input"},
      {VoiceError(K::InvalidSpeechApiUrl, "empty host"),
       "The speech transcription API URL is invalid: empty host"},
      {VoiceError(K::UnsupportedSpeechLanguage, "xx"),
       "The selected speech language is not supported: xx"},
      {VoiceError(K::UnsupportedSpeechSampleRate, "44100"),
       "The speech transcription sample rate is not supported: 44100"},
      {VoiceError(K::RemoteTranscriptionFailed, "boom"),
       "Failed to transcribe audio with the remote speech API: boom"},
  };
  for (const auto& [error, text] : table) EXPECT_EQ(error.display(), text);
}

using Reader = shell::args::Decoder<SpeechTranscriptionStartConfig>;

TEST(SpeechConfigReader, ObjectFormWithDefaults) {
  // These two keys are the required ones. Everything else falls back: no language, no extra
  // headers, and the audio file is kept.
  auto minimal = Reader::decode(Json::parse(R"({"apiUrl":"http://x","sampleRate":"16000"})"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->language);
  EXPECT_EQ(minimal->api_url, "http://x");
  EXPECT_TRUE(minimal->request_headers.empty());
  EXPECT_EQ(minimal->sample_rate, "16000");
  EXPECT_TRUE(minimal->keep_audio_file);

  // An unknown key is skipped whatever it holds, here an array with an object inside.
  auto full = Reader::decode(
      Json::parse(R"({"language":"","apiUrl":" u ","requestHeaders":{"A":"b"},"sampleRate":"8000",)"
                  R"("keepAudioFile":false,"other":[1,{"x":null}]})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->language, "");  // read as given; the check refuses it later
  // The spaces survive reading; they are dealt with when the address is checked and used.
  EXPECT_EQ(full->api_url, " u ");
  EXPECT_EQ(full->request_headers, (std::map<std::string, std::string>{{"A", "b"}}));
  EXPECT_FALSE(full->keep_audio_file);

  // A null language means the same as leaving the key out, which differs from the empty string
  // above.
  auto null_language =
      Reader::decode(Json::parse(R"({"language":null,"apiUrl":"u","sampleRate":"1"})"));
  ASSERT_TRUE(null_language);
  EXPECT_FALSE(null_language->language);
}

// When both required fields are missing, apiUrl is the one reported. Headers given as null are
// refused, although a null language is accepted: a default stands in for an absent key, not for a
// null one. In array form, 2 or 3 elements are too few because the sample rate comes fourth, and a
// sixth element is one too many.
TEST(SpeechConfigReader, RefusesWhatDoesNotHaveItsForm) {
  const std::pair<const char*, const char*> table[] = {
      {R"({"sampleRate":"16000"})", "missing field `apiUrl`"},
      {R"({})", "missing field `apiUrl`"},
      {R"({"apiUrl":"u"})", "missing field `sampleRate`"},
      {R"({"apiUrl":"u","sampleRate":16000})", "invalid type: integer `16000`, expected a string"},
      {R"({"apiUrl":"u","sampleRate":"1","requestHeaders":null})",
       "invalid type: null, expected a map"},
      {R"({"apiUrl":"u","sampleRate":"1","requestHeaders":["a"]})",
       "invalid type: sequence, expected a map"},
      {R"({"apiUrl":"u","sampleRate":"1","requestHeaders":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"apiUrl":"u","sampleRate":"1","keepAudioFile":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"apiUrl":"u","sampleRate":"1","language":5})",
       "invalid type: integer `5`, expected a string"},
      {R"("u")", R"(invalid type: string "u", expected struct SpeechTranscriptionStartConfig)"},
      {R"(null)", "invalid type: null, expected struct SpeechTranscriptionStartConfig"},
      {R"(["en","u"])",
       "invalid length 2, expected struct SpeechTranscriptionStartConfig with 5 elements"},
      {R"(["en","u",{}])",
       "invalid length 3, expected struct SpeechTranscriptionStartConfig with 5 elements"},
      {R"(["en","u",{},"1",true,6])", "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& [input, text] : table) {
    // The input has to be valid JSON, since it is parsed before the reader sees it; the failures
    // tested here are about its form.
    auto read = Reader::decode(Json::parse(input));
    // Stops the test if the input was accepted, because there would be no error text to read on
    // the next line.
    ASSERT_FALSE(read) << input;
    EXPECT_EQ(read.error(), text) << input;
  }
}

// The order is language, address, headers, sample rate, keep flag. Moving a member would change
// the meaning of arrays already in use, so the two inputs give the members values that can be told
// apart.
TEST(SpeechConfigReader, ArrayFormTakesTheMembersInOrder) {
  // Four elements are enough: the keep flag comes last and falls back to true. The null shows that
  // a language can be absent by position as well.
  auto four = Reader::decode(Json::parse(R"([null,"u",{"h":"v"},"8000"])"));
  ASSERT_TRUE(four) << four.error();
  EXPECT_FALSE(four->language);
  EXPECT_EQ(four->request_headers.at("h"), "v");
  EXPECT_EQ(four->sample_rate, "8000");
  EXPECT_TRUE(four->keep_audio_file);
  // With all five present, the last element overrides the default of true.
  auto five = Reader::decode(Json::parse(R"(["de","u",{},"16000",false])"));
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->language, "de");
  EXPECT_FALSE(five->keep_audio_file);
}

}  // namespace
}  // namespace quarvel::voice
