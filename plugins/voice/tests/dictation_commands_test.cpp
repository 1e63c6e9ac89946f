// Dictation as the front end drives it: a scripted microphone, a loopback speech-to-text
// service, and the speech worker between them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/file_text.h"
#include "common/text.h"
#include "platform/path_text.h"
#include "plugins/voice/src/state.h"
#include "plugins/voice/tests/fake_audio.h"
#include "plugins/voice/tests/stt_server.h"
#include "plugins/voice/tests/voice_fixture.h"

namespace quarvel::voice::testing {
namespace {

namespace fs = std::filesystem;
using platform::audio::InputConfig;
using platform::audio::SampleFormat;

// Drives the commands through the app with a stereo 48 kHz float microphone. A test that needs
// another device scripts it again before its first start, since audio_ is shared with the app.
class DictationTest : public VoiceAppTest {
 protected:
  void SetUp() override {
    audio_->script(FakeAudioScript{.config = InputConfig{2, 48000, SampleFormat::f32}});
    build_app(audio_);
  }

  Json args(Json config) {
    // The directory is not created here, which lets tests check whether a start got as far as
    // making it.
    return Json::object({{"outputDir", (dir_ / "speech").string()}, {"config", std::move(config)}});
  }
  Json config(bool keep = true) {
    return Json::object({{"language", "en"},
                         {"apiUrl", server_.url()},
                         {"requestHeaders", Json::object({{"Authorization", "Bearer k"}})},
                         {"sampleRate", "16000"},
                         {"keepAudioFile", keep}});
  }
  // Must be asked while the dictation is active; without a path in the status it gives an empty
  // string.
  std::string active_path() {
    auto status = call("get_transcription_status");
    return status && (*status)["activeFilePath"].is_string()
               ? (*status)["activeFilePath"].get<std::string>()
               : "";
  }
  // Looks into the plugin's state rather than at its events. Both fields count, as a dictation
  // that is still starting has no active slot. Tests poll it, because the slots may be cleared
  // after a command has already answered.
  bool idle() {
    auto held = handle().state<VoiceState>().slots.lock();
    return held && !(*held)->active_dictation && (*held)->starting_dictation == 0;
  }

  std::shared_ptr<FakeAudio> audio_ = std::make_shared<FakeAudio>();
  SttServer server_;
};

TEST_F(DictationTest, TranscribesASixteenKilohertzFileAndKeepsIt) {
  auto log = CapturedLog::global();
  ASSERT_EQ(call("start_transcription", args(config())), Json(nullptr));
  const std::string path = active_path();
  EXPECT_TRUE(platform::path_from_utf8(path).filename().string().starts_with("dictation-")) << path;
  if (log) {
    // The logger escapes what it writes, the backslashes of a Windows path among it.
    EXPECT_TRUE(
        log->contains(kCommandsTarget, log::Level::info,
                      common::escape_control(
                          "[voice_cmd] Creating a speech-capture session: output_path=" + path +
                          ", input_sample_rate=48000, output_sample_rate=16000, "
                          "channels=2, sample_format=F32")));
  }
  EXPECT_EQ(events_named(kSpeechStateEvent), std::vector<Json>{status_change("recording")});

  // 10 ms of 48 kHz stereo become 160 samples at 16 kHz.
  ASSERT_TRUE(audio_->push_f32(std::vector<float>(960, 0.25f)));
  auto result = call("stop_transcription");
  ASSERT_TRUE(result) << result.error().dump();
  EXPECT_EQ((*result)["text"], "hello");
  EXPECT_EQ((*result)["filePath"], path);
  // A refused push shows that the stream has gone by the time stop answers.
  EXPECT_FALSE(audio_->push_f32({0.1f, 0.1f}));

  const std::string file = common::testing::file_text(path);
  ASSERT_EQ(file.size(), 44u + 320u);
  // The sample rate sits at offset 24, low byte first: 16000 is 0x3E80, so 0x80 then 0x3E. Two of
  // its four bytes are enough for a rate below 65536.
  EXPECT_EQ(static_cast<unsigned char>(file[24]) | (static_cast<unsigned char>(file[25]) << 8),
            16000 & 0xffff);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), std::vector<std::string>{"Bearer k"});
  auto parts = parse_form(requests[0]);
  // The file, the sample rate and the language.
  ASSERT_EQ(parts.size(), 3u);
  // Equal bytes, header included, mean that the sizes had been written before the upload read the
  // file.
  EXPECT_EQ(parts[0].data, file);
  EXPECT_EQ(parts[0].file_name, platform::path_from_utf8(path).filename().string());

  auto states = events_named(kSpeechStateEvent);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1], status_change("stopping"));
  EXPECT_EQ(states[2]["status"], "idle");
  // The idle event and the command's result must give the same duration.
  EXPECT_EQ(states[2]["durationMs"], (*result)["durationMs"]);
  EXPECT_EQ(events_named(kSpeechAmplitudeEvent).back(),
            Json::parse(R"({"level":0.0,"rms":0.0,"peak":0.0})"));
  EXPECT_TRUE(eventually([&] { return idle(); }));
}

// No audio is pushed, so this also covers stopping an empty capture: it still yields a result.
TEST_F(DictationTest, WithoutKeepTheFileIsRemovedAfterTheText) {
  ASSERT_EQ(call("start_transcription", args(config(false))), Json(nullptr));
  const std::string path = active_path();
  auto result = call("stop_transcription");
  ASSERT_TRUE(result);
  // The path is withheld because the file it would name is gone.
  EXPECT_EQ((*result)["filePath"], nullptr);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(DictationTest, AFailedUploadIsReportedAndTheFileStays) {
  // The service's own message has to win over the text for the 401 status.
  server_.reply(
      SttReply{.status = 401, .body = R"({"success":false,"error":{"message":"Token expired"}})"});
  // Keeping is off, yet the file must survive, since after a failed upload it is the one copy of
  // what was said.
  ASSERT_EQ(call("start_transcription", args(config(false))), Json(nullptr));
  const std::string path = active_path();
  const std::string text = "Failed to transcribe audio with the remote speech API: Token expired";
  EXPECT_EQ(call("stop_transcription"), error(text));
  EXPECT_EQ(events_named(kSpeechErrorEvent), std::vector<Json>{Json(text)});
  // The error, then the end of the dictation: no front end is left showing "stopping".
  const auto heard = events();
  // An assertion that ends the test, as the index size() - 2 below would wrap around with fewer
  // than two events.
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard[heard.size() - 2].name, kSpeechErrorEvent);
  EXPECT_EQ(heard.back().name, kSpeechStateEvent);
  EXPECT_EQ(heard.back().payload["status"], "idle");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(eventually([&] { return idle(); }));
}

// Each case changes one field of a valid configuration, so the expected text can come from that
// field alone.
TEST_F(DictationTest, TheConfigurationIsCheckedBeforeTheMicrophone) {
  const std::string prefix = "Failed to transcribe audio with the remote speech API: ";
  struct Case {
    Json patch;
    std::string text;
  };
  const Case cases[] = {
      {{{"apiUrl", "   "}},
       prefix + "A speech transcription API URL is required before starting speech input"},
      {{{"language", "xx"}}, prefix + "The selected speech language is not supported: xx"},
      {{{"language", ""}}, prefix + "The selected speech language is not supported: "},
      {{{"sampleRate", "44100"}},
       prefix + "The speech transcription sample rate is not supported: 44100"},
  };
  for (const auto& c : cases) {
    clear_events();
    Json cfg = config();
    for (auto it = c.patch.begin(); it != c.patch.end(); ++it) cfg[it.key()] = it.value();
    EXPECT_EQ(call("start_transcription", args(cfg)), error(c.text));
    EXPECT_EQ(events_named(kSpeechErrorEvent), std::vector<Json>{Json(c.text)});
  }
  // No stream was built and no directory made, so the check ran before the start touched the
  // device or the disk.
  EXPECT_EQ(audio_->streams_built(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "speech"));
  EXPECT_TRUE(eventually([&] { return idle(); }));
  // A missing language passes.
  Json cfg = config();
  cfg.erase("language");
  EXPECT_EQ(call("start_transcription", args(cfg)), Json(nullptr));
  EXPECT_EQ(call("cancel_transcription"), Json(nullptr));
}

TEST_F(DictationTest, CancelDiscardsTheCapture) {
  ASSERT_EQ(call("start_transcription", args(config())), Json(nullptr));
  const std::string path = active_path();
  // 48 stereo frames, 1 ms, so that there is captured sound to discard.
  ASSERT_TRUE(audio_->push_f32(std::vector<float>(96, 0.1f)));
  EXPECT_EQ(call("cancel_transcription"), Json(nullptr));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(events_named(kSpeechStateEvent).back(), status_change("idle"));
  // Cancelling must not upload what was captured.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(call("cancel_transcription"),
            error("No speech transcription session is currently in progress"));
}

// The stopping state is announced before the missing session is noticed; exactly these two events
// come, with no idle after them.
TEST_F(DictationTest, StopWithoutADictationReportsIt) {
  const std::string text = "No speech transcription session is currently in progress";
  EXPECT_EQ(call("stop_transcription"), error(text));
  const auto heard = events();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].payload, status_change("stopping"));
  EXPECT_EQ(heard[1].name, kSpeechErrorEvent);
  EXPECT_EQ(heard[1].payload, Json(text));
}

TEST_F(DictationTest, OnlyOneDictationEvenWhileTheFirstStarts) {
  // Holds the first start inside the fake's play call, which keeps the starting window open for
  // the checks below.
  audio_->hold_play();
  auto first = start("start_transcription", args(config()));
  // Without this wait the second start could run before the first has reached the device.
  ASSERT_TRUE(audio_->wait_play_blocked());
  EXPECT_EQ(call("start_transcription", args(config())),
            error("A speech transcription session is already in progress"));
  // While it starts nothing marks it for the status or for stop.
  EXPECT_EQ(call("get_transcription_status")->at("status"), "idle");
  EXPECT_EQ(call("stop_transcription"),
            error("No speech transcription session is currently in progress"));
  audio_->release_play();
  EXPECT_EQ(finish(first), Json(nullptr));
  // Recording shares the microphone with dictation, so an active dictation blocks it too, with the
  // recording's own wording.
  EXPECT_EQ(call("start_recording", Json::object({{"outputDir", dir_.path().string()},
                                                  {"captureMic", true},
                                                  {"captureSystem", false}})),
            error("A recording is already in progress"));
  EXPECT_EQ(call("cancel_transcription"), Json(nullptr));
}

TEST_F(DictationTest, AStreamErrorDiscardsTheDictation) {
  ASSERT_EQ(call("start_transcription", args(config())), Json(nullptr));
  const std::string path = active_path();
  ASSERT_TRUE(audio_->fail_stream("gone"));
  EXPECT_TRUE(eventually([&] { return idle(); }));
  const Json text("Audio input stream error: gone");
  // The same text is expected twice, and the comparison fails for one event as well as for three.
  EXPECT_EQ(events_named(kSpeechErrorEvent), (std::vector<Json>{text, text}));
  EXPECT_EQ(events_named(kSpeechStateEvent).back(), status_change("idle"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(call("stop_transcription"),
            error("No speech transcription session is currently in progress"));
}

TEST_F(DictationTest, AFailedStartLeavesNoFile) {
  // Replaces the script from SetUp: the stream can be built, but playing it fails.
  audio_->script(FakeAudioScript{.play_error = "Device unavailable"});
  EXPECT_EQ(call("start_transcription", args(config())),
            error("Failed to start the audio input stream: Device unavailable"));
  EXPECT_TRUE(eventually([&] { return idle(); }));
  // Checked first because is_empty throws for a missing path. An existing but empty directory
  // shows that the start got past creating it and left no file behind.
  ASSERT_TRUE(fs::exists(dir_ / "speech"));
  EXPECT_TRUE(fs::is_empty(dir_ / "speech"));
}

TEST_F(DictationTest, AnUnsignedMicrophoneIsAcceptedForDictation) {
  audio_->script(FakeAudioScript{.config = InputConfig{1, 8000, SampleFormat::u16}});
  ASSERT_EQ(call("start_transcription", args(config())), Json(nullptr));
  // 80 mono samples at 8 kHz are 10 ms, which become 160 samples at 16 kHz: 44 + 320 = 364 bytes.
  // 65535 is the top of the unsigned range.
  const std::vector<std::uint16_t> raw(80, 65535);
  ASSERT_TRUE(audio_->push(std::span<const std::uint16_t>(raw), SampleFormat::u16));
  auto result = call("stop_transcription");
  ASSERT_TRUE(result) << result.error().dump();
  EXPECT_EQ(fs::file_size((*result)["filePath"].get<std::string>()), 44u + 160u * 2u);
}

}  // namespace
}  // namespace quarvel::voice::testing
