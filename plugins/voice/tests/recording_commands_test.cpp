// Attachment recording as the front end drives it, over a scripted microphone: the command
// surface, the recording worker's start, stop, cancel and failure roads, and the slots.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/path_text.h"
#include "plugins/voice/src/state.h"
#include "plugins/voice/tests/fake_audio.h"
#include "plugins/voice/tests/voice_fixture.h"

namespace quarvel::voice::testing {
namespace {

namespace fs = std::filesystem;
using platform::audio::InputConfig;
using platform::audio::SampleFormat;

// The non-throwing form of the iterator is used to open the folder, so a folder that was never
// created counts as 0 files instead of ending the test with an exception.
std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// The test and the app share one scripted microphone through audio_: a test sets its script,
// blocks or feeds it, and sends commands with call(). Commands that must stay open while others
// run go through start() and finish(). The worker may still be tidying up when a command has
// answered, so slots and files are mostly checked through eventually().
class RecordingTest : public VoiceAppTest {
 protected:
  void SetUp() override {
    log_ = CapturedLog::global();
    build_app(audio_);
  }

  // Names the output folder without creating it, so a test can tell from its absence that a
  // command was refused before it touched the disk.
  Json start_args(bool mic = true, bool system = false) {
    return Json::object(
        {{"outputDir", (dir_ / "out").string()}, {"captureMic", mic}, {"captureSystem", system}});
  }
  VoiceState& state() { return handle().state<VoiceState>(); }
  // The three slots are read under one lock, so the answer is a single consistent view. If the
  // lock can't be taken the answer is false, so a broken state never passes for an idle one.
  bool slots_empty() {
    auto held = state().slots.lock();
    return held && !(*held)->pending_recording && !(*held)->active_recording &&
           !(*held)->active_dictation;
  }

  // Made by the member initialiser, which runs before SetUp(), so build_app() already has a
  // microphone to hand to the app.
  std::shared_ptr<FakeAudio> audio_ = std::make_shared<FakeAudio>();
  // May be null, which is why the tests look at it before they check a log line.
  std::shared_ptr<CapturedLog> log_;
};

TEST_F(RecordingTest, PlatformQueriesAnswerTheirFixedValuesWithoutAMicrophone) {
  // With no device scripted, an answer that depended on finding a microphone would differ from the
  // table: the permission queries must still say true.
  audio_->script(FakeAudioScript{.has_device = false});
  const std::pair<const char*, Json> table[] = {
      {"is_macos", false},
      {"supports_system_audio_capture", false},
      {"check_microphone_permission", true},
      {"request_microphone_permission", true},
      {"open_microphone_settings", nullptr},
      {"check_audio_capture_permission", false},
      {"open_audio_capture_settings", nullptr},
  };
  for (const auto& [command, value] : table) EXPECT_EQ(call(command), value) << command;
  // Command names are matched with their case, so a known name in other letters is an unknown
  // command.
  EXPECT_EQ(call("IS_MACOS"), error("Command IS_MACOS not found"));
  EXPECT_EQ(call("Start_recording", start_args()), error("Command Start_recording not found"));
  const Json idle =
      Json::object({{"status", "idle"}, {"durationMs", 0}, {"activeFilePath", nullptr}});
  // Recording and dictation report idleness in the same form, with a null path and not an absent
  // key.
  EXPECT_EQ(call("get_recording_status"), idle);
  EXPECT_EQ(call("get_transcription_status"), idle);
  EXPECT_TRUE(events().empty());
}

// The front end's bindings are generated from the description: every command it names is
// taken by the plugin, under the argument keys it names, and nothing else is.
TEST_F(RecordingTest, TheHandlerTakesTheDescribedCommandsUnderTheDescribedKeys) {
  // Commands without arguments really run in the loop below, so there is no device for them to
  // open.
  audio_->script(FakeAudioScript{.has_device = false});
  const auto& d = voice_typed_description();
  EXPECT_EQ(d.plugin, kPluginName);
  for (const auto& command : d.commands) {
    // Called without arguments, a known command may well fail; what matters first is that the
    // failure is not the one for an unknown name.
    auto answer = call(command.name);
    EXPECT_NE(answer, error("Command " + command.name + " not found")) << command.name;
    if (command.arguments.empty()) continue;
    // The described name is turned into camel case to get the key the front end sends. With
    // nothing supplied, the first described argument must be the one reported, so changing the
    // order in which arguments are read breaks this check.
    const std::string key = shell::testing::camel_case(command.arguments[0].name);
    EXPECT_EQ(answer, error(shell::args::invalid_args_text(
                          key, command.name, shell::args::missing_key_text(command.name, key))))
        << command.name;
  }
  EXPECT_EQ(call("start_dictation"), error("Command start_dictation not found"));
  // After all these calls nothing may be left recording or starting.
  EXPECT_TRUE(slots_empty());
}

TEST_F(RecordingTest, ArgumentsAreCheckedBeforeTheCommandRuns) {
  // The other two keys are present, so the text must name outputDir and the command it belongs to.
  EXPECT_EQ(call("start_recording", Json::object({{"captureMic", true}, {"captureSystem", false}})),
            error("invalid args `outputDir` for command `start_recording`: command start_recording "
                  "missing required key outputDir"));
  EXPECT_EQ(
      call("start_recording",
           Json::object({{"outputDir", "x"}, {"captureMic", "yes"}, {"captureSystem", false}})),
      error("invalid args `captureMic` for command `start_recording`: invalid type: string "
            "\"yes\", expected a boolean"));
  // A fault inside a nested object is reported under the outer argument: the reader's own text
  // about sampleRate follows the prefix that names config.
  EXPECT_EQ(call("start_transcription",
                 Json::object({{"outputDir", "x"}, {"config", Json::object({{"apiUrl", "u"}})}})),
            error("invalid args `config` for command `start_transcription`: missing field "
                  "`sampleRate`"));
  // The refusals come before any side effect: no event, no stream and no output folder.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(audio_->streams_built(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(RecordingTest, RecordsPushedBuffersAtTheDeviceRateAndStopsCleanly) {
  // Two channels at a rate other than the 48000 used elsewhere in these tests, so that mixing down
  // to one channel shows in the file size.
  audio_->script(FakeAudioScript{.config = InputConfig{2, 44100, SampleFormat::f32}});
  auto started = call("start_recording", start_args());
  ASSERT_TRUE(started) << started.error().dump();
  const std::string path = (*started)["path"];
  const std::string name = (*started)["fileName"];
  // The middle of the name changes from run to run, so just its two ends are fixed.
  EXPECT_TRUE(name.starts_with("recording-") && name.ends_with(".wav")) << name;
  EXPECT_EQ(platform::path_from_utf8(path), dir_ / "out" / name);
  EXPECT_EQ(events_named(kRecordingStateEvent), std::vector<Json>{status_change("recording")});

  auto status = call("get_recording_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "recording");
  EXPECT_EQ((*status)["activeFilePath"], path);

  // Samples are interleaved by channel: these four values are two stereo frames, and the next push
  // adds a third.
  ASSERT_TRUE(audio_->push_f32({0.5f, 0.5f, -0.25f, -0.25f}));
  ASSERT_TRUE(audio_->push_f32({1.0f, 0.0f}));
  // Gives the recording a length that the check of at least 20 ms below can rely on.
  std::this_thread::sleep_for(20ms);
  auto stopped = call("stop_recording");
  ASSERT_TRUE(stopped) << stopped.error().dump();
  EXPECT_EQ((*stopped)["fileName"], name);
  EXPECT_EQ((*stopped)["mimeType"], "audio/wav");
  EXPECT_EQ((*stopped)["path"], path);
  // A 44-byte WAV header and three frames of one 16-bit sample each give 44 + 3 * 2 = 50 bytes.
  // Keeping both channels would give 56.
  EXPECT_EQ((*stopped)["fileSize"], 44 + 3 * 2);
  EXPECT_GE((*stopped)["durationMs"].get<std::uint64_t>(), 20u);
  EXPECT_EQ(fs::file_size(path), 50u);

  // No callback runs once the stop has answered.
  EXPECT_TRUE(audio_->stream_dropped());
  EXPECT_FALSE(audio_->push_f32({0.1f, 0.1f}));

  auto states = events_named(kRecordingStateEvent);
  // The whole life of a recording is three state events in this order: recording, stopping, idle.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1], status_change("stopping"));
  EXPECT_EQ(states[2]["status"], "idle");
  // The closing idle event carries the final length, the same number the stop command answered.
  EXPECT_EQ(states[2]["durationMs"], (*stopped)["durationMs"]);
  auto levels = events_named(kRecordingAmplitudeEvent);
  // One level at least comes from the pushed sound, and the last one is a reset to zero, so that a
  // level meter does not stay at its last height.
  ASSERT_GE(levels.size(), 2u);
  EXPECT_GT(levels.front()["level"].get<double>(), 0.0);
  EXPECT_EQ(levels.back(), Json::parse(R"({"level":0.0,"rms":0.0,"peak":0.0})"));
  // The slot may be freed a moment after the stop has answered, hence the wait.
  EXPECT_TRUE(eventually([&] { return slots_empty(); }));
  EXPECT_EQ(call("stop_recording"), error("No recording is currently in progress"));
}

// The two starts follow each other at once, so names built from the time alone could collide. No
// audio is pushed either: a stopped recording keeps its file even when it holds no samples.
TEST_F(RecordingTest, ASecondRecordingInTheSameSecondGetsItsOwnFile) {
  auto first = call("start_recording", start_args());
  ASSERT_TRUE(first);
  ASSERT_TRUE(call("stop_recording"));
  auto second = call("start_recording", start_args());
  ASSERT_TRUE(second);
  ASSERT_TRUE(call("stop_recording"));
  EXPECT_NE((*first)["path"], (*second)["path"]);
  EXPECT_TRUE(fs::exists((*first)["path"].get<std::string>()));
  EXPECT_TRUE(fs::exists((*second)["path"].get<std::string>()));
}

TEST_F(RecordingTest, CaptureSourceFlags) {
  // System audio alone is refused outright, and unlike the failure below it sends no error event.
  EXPECT_EQ(call("start_recording", start_args(false, true)),
            error("System audio capture requires macOS 14.2 or later"));
  EXPECT_TRUE(events().empty());

  // With neither source chosen the answer is the one for a missing microphone, although the script
  // has one. It also goes out as an error event, and no folder is made.
  EXPECT_EQ(call("start_recording", start_args(false, false)), error("No microphone was found"));
  EXPECT_EQ(events_named(kRecordingErrorEvent), std::vector<Json>{Json("No microphone was found")});
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  EXPECT_TRUE(eventually([&] { return slots_empty(); }));

  // Asking for both sources still succeeds: the microphone is recorded and the lack of system
  // audio becomes a warning in the log.
  ASSERT_TRUE(call("start_recording", start_args(true, true)));
  if (log_) {
    EXPECT_TRUE(log_->contains(kCommandsTarget, log::Level::warn,
                               "[voice_cmd] System audio capture is unavailable on this macOS "
                               "version; falling back to microphone-only recording"));
  }
  EXPECT_TRUE(call("cancel_recording"));
}

TEST_F(RecordingTest, CaptureStartFailuresAreReportedAndLeaveTheStateIdle) {
  // The text is expected twice, as the command's answer and as the payload of the error event.
  struct Case {
    FakeAudioScript script;
    std::string text;
  };
  // The last four fail after the file was made: it goes again, holding no audio.
  const Case cases[] = {
      {{.has_device = false}, "No microphone was found"},
      {{.config = std::unexpected(std::string(platform::audio::kStreamTypeNotSupported))},
       "Failed to read the default microphone configuration: The requested stream type is not "
       "supported by the device."},
      {{.config = InputConfig{1, 48000, SampleFormat::i32}},
       "Failed to create the audio input stream: Unsupported sample format: I32"},
      {{.config = InputConfig{1, 48000, SampleFormat::u16}},
       "Failed to create the audio input stream: Unsupported sample format: U16"},
      {{.build_error = "Invalid number of channels"},
       "Failed to create the audio input stream: Invalid number of channels"},
      {{.play_error = "Device unavailable"},
       "Failed to start the audio input stream: Device unavailable"},
  };
  // Events and the output folder are cleared for each row, so that the counts below belong to this
  // row's start.
  for (const auto& c : cases) {
    clear_events();
    fs::remove_all(dir_ / "out");
    audio_->script(c.script);
    EXPECT_EQ(call("start_recording", start_args()), error(c.text));
    EXPECT_EQ(events_named(kRecordingErrorEvent), std::vector<Json>{Json(c.text)});
    // The recording state is announced after the capture has started, so a failed start must not
    // show it.
    EXPECT_TRUE(events_named(kRecordingStateEvent).empty());
    EXPECT_TRUE(eventually([&] { return slots_empty(); })) << c.text;
    // Holds for both kinds of row: a folder that was never made counts as empty, and in one that
    // was made the worker has removed its file.
    EXPECT_EQ(files_in(dir_ / "out"), 0u) << c.text;
  }
  // A plain file used as a parent folder makes creating the folder fail. The system's own words
  // follow the prefix and differ between systems, so they are not compared.
  std::ofstream(dir_ / "blocker") << "a file where a folder should be";
  auto blocked = start_args();
  blocked["outputDir"] = (dir_ / "blocker" / "sub").string();
  auto answer = call("start_recording", blocked);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().get<std::string>().starts_with(
      "Failed to create the recording output folder: "));
}

TEST_F(RecordingTest, OneRecordingOrDictationAtATime) {
  ASSERT_TRUE(call("start_recording", start_args()));
  EXPECT_EQ(call("start_recording", start_args()), error("A recording is already in progress"));
  // The address has a valid form, so the configuration is not what stops this start: the running
  // recording is.
  auto config = Json::object({{"apiUrl", "http://127.0.0.1:1/"}, {"sampleRate", "16000"}});
  EXPECT_EQ(call("start_transcription",
                 Json::object({{"outputDir", dir_.path().string()}, {"config", config}})),
            error("A speech transcription session is already in progress"));
  // Each refusal is reported on the error event of the command that was refused, not on that of
  // the session already running.
  EXPECT_EQ(events_named(kRecordingErrorEvent),
            std::vector<Json>{Json("A recording is already in progress")});
  EXPECT_EQ(events_named(kSpeechErrorEvent),
            std::vector<Json>{Json("A speech transcription session is already in progress")});
  // The refused starts have not disturbed the first recording, which can still be cancelled.
  EXPECT_EQ(call("cancel_recording"), Json(nullptr));
}

// Whichever of the two starts second is refused while the first is still starting: both
// would hold the microphone otherwise.
TEST_F(RecordingTest, RecordingAndDictationRefuseEachOtherWhileStarting) {
  const Json dictation = Json::object(
      {{"outputDir", (dir_ / "speech").string()},
       {"config", Json::object({{"apiUrl", "http://127.0.0.1:1/"}, {"sampleRate", "16000"}})}});
  // Blocks the point where the stream begins to play, which keeps a start unfinished for as long
  // as the test needs.
  audio_->hold_play();
  auto speech = start("start_transcription", dictation);
  // Without this wait the second command could arrive first and take the microphone itself.
  ASSERT_TRUE(audio_->wait_play_blocked());
  EXPECT_EQ(call("start_recording", start_args()), error("A recording is already in progress"));
  audio_->release_play();
  EXPECT_EQ(finish(speech), Json(nullptr));
  // Frees the microphone before the same check is made with the roles exchanged.
  EXPECT_EQ(call("cancel_transcription"), Json(nullptr));

  audio_->hold_play();
  auto recording = start("start_recording", start_args());
  ASSERT_TRUE(audio_->wait_play_blocked());
  EXPECT_EQ(call("start_transcription", dictation),
            error("A speech transcription session is already in progress"));
  audio_->release_play();
  EXPECT_TRUE(finish(recording));
  EXPECT_EQ(call("cancel_recording"), Json(nullptr));
  // Four starts but two streams: a refused start never gets as far as building one.
  EXPECT_EQ(audio_->streams_built(), 2);
}

TEST_F(RecordingTest, StopAndCancelWithoutARecording) {
  EXPECT_EQ(call("stop_recording"), error("No recording is currently in progress"));
  EXPECT_EQ(call("cancel_recording"), error("No recording is currently in progress"));
  const std::vector<HeardEvent> heard = events();
  // The stop announces stopping before it finds that there is nothing to stop, then sends its
  // error. The cancel sends the error alone, which makes three events.
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].name, kRecordingStateEvent);
  EXPECT_EQ(heard[0].payload, status_change("stopping"));
  EXPECT_EQ(heard[1].payload, Json("No recording is currently in progress"));
  EXPECT_EQ(heard[2].payload, Json("No recording is currently in progress"));
}

TEST_F(RecordingTest, CancelDiscardsTheFile) {
  auto started = call("start_recording", start_args());
  ASSERT_TRUE(started);
  // Gives the file some audio, so the cancel has real content to discard.
  ASSERT_TRUE(audio_->push_f32({0.2f, 0.2f}));
  // Drops the event of the start itself. What remains must be a single idle: a cancel does not
  // pass through stopping.
  clear_events();
  EXPECT_EQ(call("cancel_recording"), Json(nullptr));
  EXPECT_FALSE(fs::exists((*started)["path"].get<std::string>()));
  EXPECT_EQ(events_named(kRecordingStateEvent), std::vector<Json>{status_change("idle")});
  EXPECT_TRUE(eventually([&] { return slots_empty(); }));
}

TEST_F(RecordingTest, AStartThatTakesTooLongIsAbandonedAndCleanedUp) {
  // Shortened so that the blocked start gives up quickly; the error text must show this same
  // number.
  services_->recording_start_timeout = 100ms;
  audio_->hold_play();
  EXPECT_EQ(call("start_recording", start_args()),
            error("Timed out while starting the recording worker after 100 ms"));
  // The worker is still blocked at this point, yet an abandoned start must not be shown as a
  // recording.
  EXPECT_EQ(call("get_recording_status")->at("status"), "idle");
  audio_->release_play();
  // The capture starts later; the worker notices that nobody waits and discards it.
  EXPECT_TRUE(eventually([&] { return audio_->stream_dropped(); }));
  EXPECT_TRUE(eventually([&] { return files_in(dir_ / "out") == 0; }));
  EXPECT_TRUE(eventually([&] { return slots_empty(); }));
  if (log_) {
    EXPECT_TRUE(eventually([&] {
      return log_->contains(kCommandsTarget, log::Level::warn,
                            "[voice_cmd] The frontend did not accept the recording start result; "
                            "cancelling the worker");
    }));
  }
}

TEST_F(RecordingTest, CancelWhileStartingAnswersAtOnceAndTheStartReportsIt) {
  audio_->hold_play();
  auto pending_start = start("start_recording", start_args());
  ASSERT_TRUE(audio_->wait_play_blocked());
  // Playing is still held here, so an answer proves that the cancel does not wait for the worker
  // to come free.
  const InvokeResult cancelled = call("cancel_recording");
  EXPECT_EQ(cancelled, Json(nullptr));
  EXPECT_EQ(call("get_recording_status")->at("status"), "idle");
  EXPECT_EQ(call("stop_recording"), error("No recording is currently in progress"));
  audio_->release_play();
  // The capture itself would have succeeded; the start must still answer with an error, because
  // its recording was cancelled meanwhile.
  EXPECT_EQ(finish(pending_start), error("Recording startup was cancelled"));
  EXPECT_TRUE(eventually([&] { return audio_->stream_dropped(); }));
  EXPECT_TRUE(eventually([&] { return files_in(dir_ / "out") == 0; }));
  if (log_) {
    EXPECT_TRUE(log_->contains(kCommandsTarget, log::Level::info,
                               "[voice_cmd] Cancelled a recording while it was still starting; "
                               "cleanup will finish in the worker"));
  }
}

// Start A, cancel it while it starts, start B: however A's start ends, it must leave B's slot,
// worker and file alone.
TEST_F(RecordingTest, AStartCancelledWhileStartingLeavesTheNextStartAlone) {
  // A missing first_play_error means that the first capture starts normally once it is released.
  struct Case {
    std::optional<std::string> first_play_error;
    InvokeResult first_answer;
  };
  // If the capture could have started, the answer is the cancellation. If it fails by itself, its
  // own error is reported instead.
  const Case cases[] = {
      {std::nullopt, error("Recording startup was cancelled")},
      {"Device unavailable", error("Failed to start the audio input stream: Device unavailable")},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "out");
    audio_->script(FakeAudioScript{.play_error = c.first_play_error});
    audio_->hold_play();
    auto first = start("start_recording", start_args());
    ASSERT_TRUE(audio_->wait_play_blocked());
    ASSERT_EQ(call("cancel_recording"), Json(nullptr));
    // The first start keeps the error scripted for it, as its answer below shows; the new script
    // is for the second start.
    audio_->script(FakeAudioScript{});
    auto second = start("start_recording", start_args());
    // Waits until two starts are blocked at once, so that the first one ends while the second is
    // still starting.
    ASSERT_TRUE(audio_->wait_play_blocked(5s, 2));
    audio_->release_one();  // the first capture goes on; the second still waits
    EXPECT_EQ(finish(first), c.first_answer);
    audio_->release_play();
    auto started = finish(second);
    ASSERT_TRUE(started) << started.error().dump();
    const std::string path = (*started)["path"];
    // The first start has finished its cleanup by now, and the status must still show the second
    // one's file.
    EXPECT_EQ(call("get_recording_status")->at("activeFilePath"), path);
    auto stopped = call("stop_recording");
    ASSERT_TRUE(stopped) << stopped.error().dump();
    EXPECT_EQ((*stopped)["path"], path);
    EXPECT_TRUE(eventually([&] { return slots_empty(); }));
    EXPECT_EQ(files_in(dir_ / "out"), 1u);  // the first start's file is gone
    EXPECT_TRUE(fs::exists(path));
  }
  if (log_) {
    // This warning tells of a worker whose command channel closed under it, which must not happen
    // to the second worker when the first start ends.
    EXPECT_FALSE(log_->contains(kCommandsTarget, log::Level::warn,
                                "[voice_cmd] The recording command channel closed unexpectedly; "
                                "cancelling the worker"));
  }
}

// A start that times out cancels its own worker only, never a newer start's.
TEST_F(RecordingTest, AStartThatTimesOutLeavesTheNextStartAlone) {
  // Applies to the first start; the value set below is for the second. The timeout text with 400
  // ms shows that a start keeps the limit it began with.
  services_->recording_start_timeout = 400ms;
  audio_->hold_play();
  auto first = start("start_recording", start_args());
  ASSERT_TRUE(audio_->wait_play_blocked());
  // The cancel frees the place for a second start, but the first caller goes on waiting until its
  // 400 ms are over.
  ASSERT_EQ(call("cancel_recording"), Json(nullptr));
  services_->recording_start_timeout = 10s;
  auto second = start("start_recording", start_args());
  ASSERT_TRUE(audio_->wait_play_blocked(5s, 2));
  EXPECT_EQ(finish(first), error("Timed out while starting the recording worker after 400 ms"));
  // Lets both captures go on: the late first one is discarded while the second becomes the
  // recording.
  audio_->release_play();
  auto started = finish(second);
  ASSERT_TRUE(started) << started.error().dump();
  auto stopped = call("stop_recording");
  ASSERT_TRUE(stopped) << stopped.error().dump();
  EXPECT_EQ((*stopped)["path"], (*started)["path"]);
  EXPECT_TRUE(eventually([&] { return slots_empty(); }));
  // There may be two files for a moment, until the first worker has removed its own.
  EXPECT_TRUE(eventually([&] { return files_in(dir_ / "out") == 1; }));
}

TEST_F(RecordingTest, AStreamErrorEndsTheRecordingAndDiscardsTheFile) {
  auto started = call("start_recording", start_args());
  ASSERT_TRUE(started);
  ASSERT_TRUE(audio_->fail_stream("device unplugged"));
  const Json text("Audio input stream error: device unplugged");
  // Two state events mean recording at the start and idle at the end. The failure arrives from the
  // stream and not as an answer to a command, so the test has to wait for it.
  EXPECT_TRUE(wait_events([&](const std::vector<HeardEvent>& heard) {
    return std::count_if(heard.begin(), heard.end(),
                         [](const HeardEvent& e) { return e.name == kRecordingStateEvent; }) == 2;
  }));
  // The same text is expected twice on the error event, so a change to either place that sends it
  // shows up here.
  EXPECT_EQ(events_named(kRecordingErrorEvent), (std::vector<Json>{text, text}));
  EXPECT_EQ(events_named(kRecordingStateEvent).back(), status_change("idle"));
  EXPECT_TRUE(eventually([&] { return !fs::exists((*started)["path"].get<std::string>()); }));
  EXPECT_TRUE(eventually([&] { return slots_empty(); }));
  // The failure has already ended the recording, so there is nothing left to stop.
  EXPECT_EQ(call("stop_recording"), error("No recording is currently in progress"));
  if (log_) {
    EXPECT_TRUE(log_->contains(kCommandsTarget, log::Level::error,
                               "[voice_cmd] Recording worker runtime error: Audio input stream "
                               "error: device unplugged"));
  }
}

TEST_F(RecordingTest, APoisonedStateFailsEveryCommandThatNeedsIt) {
  // The exception leaves the block while the lock is held, which marks the state as poisoned. It
  // is swallowed here because that mark is all the test needs.
  try {
    auto held = state().slots.lock();
    throw std::runtime_error("a task failed while holding the voice state");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "poisoned lock: another task failed inside";
  // Recording and dictation commands word the failure differently, though both meet the same
  // poisoned lock.
  EXPECT_EQ(call("get_recording_status"),
            error("Failed to acquire the recording state lock: " + poisoned));
  EXPECT_EQ(call("start_recording", start_args()),
            error("Failed to acquire the recording state lock: " + poisoned));
  EXPECT_EQ(call("cancel_transcription"),
            error("Failed to acquire the transcription state lock: " + poisoned));
  // A command that does not touch the shared state goes on answering.
  EXPECT_EQ(call("is_macos"), Json(false));
  EXPECT_EQ(audio_->streams_built(), 0);
}

}  // namespace
}  // namespace quarvel::voice::testing
