// The sample pipeline, the level meter and the WAV writer, with the golden numbers the
// front end's level display is tuned to.

#include "plugins/voice/src/pipeline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "plugins/voice/src/wav_writer.h"
#include "plugins/voice/tests/voice_fixture.h"

namespace quarvel::voice::testing {
namespace {

namespace fs = std::filesystem;

// The header fields and samples of a file as read back from disk. Everything stays zero or empty
// when the header isn't recognised, so a failed read shows up as a mismatch in the caller's
// expectations.
struct WavFile {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::uint32_t riff_size = 0;
  std::uint32_t data_size = 0;
  std::vector<std::int16_t> samples;
};

// Builds the value from the highest byte down, since the file stores the lowest byte first: the
// bytes 2A 00 00 00 give 42. The cast to unsigned char keeps bytes of 0x80 and above from being
// sign-extended into the upper bits. The caller must make sure that four bytes exist from `at`.
std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    (static_cast<unsigned char>(s[at + 1]) << 8));
}

// Reads fields at fixed offsets, which holds only for a 44-byte header whose 16-byte format chunk
// is followed directly by the data chunk. A missing or short file gives the default WavFile.
WavFile read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  WavFile w;
  if (s.size() < 44 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 8, "WAVEfmt ") != 0) return w;
  w.riff_size = le32(s, 4);
  w.channels = le16(s, 22);
  w.rate = le32(s, 24);
  w.bits = le16(s, 34);
  w.data_size = le32(s, 40);
  // Samples are read up to the end of the file, not up to data_size, so a wrong size in the header
  // can't hide behind a matching sample count. An odd last byte is ignored.
  for (std::size_t i = 44; i + 1 < s.size(); i += 2)
    w.samples.push_back(static_cast<std::int16_t>(le16(s, i)));
  return w;
}

TEST(Resample, LinearBetweenNeighboursWithinOneBuffer) {
  // Doubling the rate steps through the input by 0.5: positions 0, 0.5, 1 and 1.5. The last one
  // has no right-hand neighbour and repeats the final sample.
  EXPECT_EQ(resample_linear(std::vector<float>{0, 1}, 8000, 16000),
            (std::vector<float>{0, 0.5f, 1, 1}));
  // 480 samples * 16000 / 48000 = 160.
  EXPECT_EQ(resample_linear(std::vector<float>(480, 0.25f), 48000, 16000).size(), 160u);
  // Equal rates or a zero rate copy the buffer.
  EXPECT_EQ(resample_linear(std::vector<float>{0.1f, 0.2f}, 44100, 44100),
            (std::vector<float>{0.1f, 0.2f}));
  EXPECT_EQ(resample_linear(std::vector<float>{0.1f}, 0, 16000), (std::vector<float>{0.1f}));
  EXPECT_TRUE(resample_linear(std::vector<float>{}, 48000, 16000).empty());
}

TEST(SampleConversion, IntegersToFloatAndBackRoundHalfAway) {
  // Signed samples are divided by 32767, so the lowest one lands just beyond -1: -32768 / 32767 =
  // -1.0000305. The pipeline has to clamp it.
  EXPECT_FLOAT_EQ(sample_to_float(std::int16_t{-32768}), -1.0000305f);
  EXPECT_FLOAT_EQ(sample_to_float(std::int16_t{32767}), 1.0f);
  EXPECT_FLOAT_EQ(sample_to_float(std::uint16_t{0}), -1.0f);
  EXPECT_FLOAT_EQ(sample_to_float(std::uint16_t{65535}), 1.0f);
  // 0.5 * 32767 = 16383.5, which rounds away from zero to 16384, and likewise on the negative
  // side.
  EXPECT_EQ(to_i16(0.5f), 16384);
  EXPECT_EQ(to_i16(-0.5f), -16384);
  EXPECT_EQ(to_i16(-1.0f), -32767);
  EXPECT_EQ(to_i16(1.0f), 32767);
  // Values out of range saturate at the limits of the type instead of wrapping. Only such input
  // reaches -32768, as -1.0 gives -32767.
  EXPECT_EQ(to_i16(3.0f), 32767);
  EXPECT_EQ(to_i16(-3.0f), -32768);
}

TEST(LevelMeter, GoldenValuesFromTheInitialState) {
  struct Case {
    float rms, peak;
    float level, out_rms, out_peak;
  };
  const Case cases[] = {
      {0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
      {0.3f, 0.6f, 0.36f, 1.0f, 1.0f},
      {0.05f, 0.1f, 0.2529f, 0.4478f, 0.8027f},
  };
  for (const auto& c : cases) {
    // The meter carries its averages from one update to the next, so each case needs a fresh one
    // for its numbers to hold.
    LevelMeter meter;
    const AmplitudeLevels out = update_level_meter(c.rms, c.peak, meter);
    EXPECT_NEAR(out.level, c.level, 1e-4) << c.rms;
    EXPECT_NEAR(out.rms, c.out_rms, 1e-4) << c.rms;
    EXPECT_NEAR(out.peak, c.out_peak, 1e-4) << c.rms;
  }

  LevelMeter silence;
  update_level_meter(0, 0, silence);
  // The state is read under the meter's lock, taken only once the update is done. The guard lives
  // until the end of the test, which is harmless because the second half uses another meter.
  auto s = silence.lock();
  ASSERT_TRUE(s);
  EXPECT_NEAR((*s)->noise_floor, 0.00591f, 1e-6);
  EXPECT_NEAR((*s)->rms_average, 0.01674f, 1e-6);
  EXPECT_NEAR((*s)->peak_follower, 0.1182f, 1e-6);
  EXPECT_NEAR((*s)->level, 0.00353f, 1e-5);  // below 0.006, so reported as 0

  LevelMeter loud;
  update_level_meter(0.3f, 0.6f, loud);
  auto l = loud.lock();
  ASSERT_TRUE(l);
  EXPECT_FLOAT_EQ((*l)->noise_floor, 0.006f);  // 0.3 is no background noise
}

TEST(LevelMeter, APoisonedMeterReportsTheClampedRawValues) {
  LevelMeter meter;
  try {
    // The exception leaves the block while the guard is alive, and unwinding through the guard is
    // what poisons the meter.
    auto held = meter.lock();
    throw std::runtime_error("a failure while the meter is held");
  } catch (const std::runtime_error&) {
  }
  // Without usable state there is no smoothing: 1.5 is cut to 1 and -0.2 is raised to 0.
  const AmplitudeLevels out = update_level_meter(1.5f, -0.2f, meter);
  EXPECT_EQ(out.level, 1.0f);
  EXPECT_EQ(out.rms, 1.0f);
  EXPECT_EQ(out.peak, 0.0f);
}

TEST(WavWriter, SizesArePatchedOnFinaliseAndWhenDropped) {
  common::testing::TempDir dir("wav");
  {
    // The inner block ends the writer's life before the file is read back.
    auto writer = WavWriter::create(dir / "a.wav", WavSpec{1, 44100, 16});
    ASSERT_TRUE(writer) << writer.error();
    for (std::int16_t s : std::initializer_list<std::int16_t>{1, -2, 300})
      ASSERT_TRUE(writer->write_sample(s));
    ASSERT_TRUE(writer->finalize());
  }
  WavFile a = read_wav(dir / "a.wav");
  EXPECT_EQ(a.channels, 1);
  EXPECT_EQ(a.rate, 44100u);
  EXPECT_EQ(a.bits, 16);
  // Three samples of two bytes make 6 bytes of data. The RIFF size counts all that follows its own
  // field: 36 header bytes + 6 = 42.
  EXPECT_EQ(a.data_size, 6u);
  EXPECT_EQ(a.riff_size, 42u);
  EXPECT_EQ(a.samples, (std::vector<std::int16_t>{1, -2, 300}));

  {
    auto writer = WavWriter::create(dir / "b.wav", WavSpec{1, 16000, 16});
    ASSERT_TRUE(writer);
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(writer->write_sample(static_cast<std::int16_t>(i)));
  }  // dropped without finalize
  WavFile b = read_wav(dir / "b.wav");
  // 20000 samples * 2 bytes. The writer's destructor has to patch this size, since nothing called
  // finalize().
  EXPECT_EQ(b.data_size, 40000u);
  EXPECT_EQ(b.samples.size(), 20000u);
  EXPECT_EQ(b.samples.back(), 19999);

  // Creating again truncates; create_new refuses to replace.
  ASSERT_TRUE(WavWriter::create(dir / "a.wav", WavSpec{}));
  // Just the header is left, so the three earlier samples are gone.
  EXPECT_EQ(fs::file_size(dir / "a.wav"), 44u);
  EXPECT_FALSE(WavWriter::create_new(dir / "a.wav", WavSpec{}));
}

// Calls the capture callbacks directly, with no audio stream, so each test controls the buffers
// and the clock. The writer, the error channel and the events then show what a buffer caused.
class PipelineTest : public VoiceAppTest {
 protected:
  void SetUp() override { build_app(nullptr); }

  // `channels` and `in` describe the captured input, while the file is always mono at the rate
  // `out`. Each call replaces errors_, so only the latest context's errors can be received. The
  // clock lambda captures the fixture, which must therefore outlive the context.
  std::shared_ptr<CaptureCallbackContext> context(std::uint16_t channels, std::uint32_t in,
                                                  std::uint32_t out, const fs::path& file) {
    auto writer = WavWriter::create(file, WavSpec{1, out, 16});
    EXPECT_TRUE(writer) << writer.error();
    auto [sender, receiver] = make_channel<std::string>();
    errors_.emplace(std::move(receiver));
    return std::make_shared<CaptureCallbackContext>(CaptureCallbackContext{
        .app = handle(),
        .error_sender = std::move(sender),
        .writer = std::make_shared<WriterSlot>(std::move(*writer)),
        .meter = std::make_shared<LevelMeter>(),
        .last_amplitude_ms = std::make_shared<std::atomic<std::uint64_t>>(0),
        .amplitude_event = kRecordingAmplitudeEvent,
        .error_event = kRecordingErrorEvent,
        .channels = channels,
        .input_rate = in,
        .output_rate = out,
        .now_ms = [this] { return now_; },
    });
  }

  // Must run before a test reads the file back, because the sizes in the header are patched here.
  // It returns void because the ASSERT macros need that.
  static void finalize(CaptureCallbackContext& c) {
    auto held = c.writer->lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE((**held)->finalize());
  }

  // Starts far above the initial last_amplitude_ms of 0, so the first buffer falls outside the 50
  // ms window and reports.
  std::uint64_t now_ = 1'000'000;
  // The worker's end of the error channel. Resetting it plays a worker that has gone.
  std::optional<Receiver<std::string>> errors_;
};

TEST_F(PipelineTest, MixesToMonoWritesSixteenBitAndReportsLevels) {
  auto c = context(2, 48000, 48000, dir_ / "mix.wav");
  // Two frames, then a last frame with one sample only.
  handle_capture_samples(*c, std::vector<float>{0.5f, -0.5f, 1.0f, 1.0f, -0.5f});
  finalize(*c);
  // The frames average to 0, 1 and -0.5. The lone last sample is divided by the one sample
  // present, not by two channels, or it would give -8192.
  EXPECT_EQ(read_wav(dir_ / "mix.wav").samples, (std::vector<std::int16_t>{0, 32767, -16384}));

  auto heard = events_named(kRecordingAmplitudeEvent);
  ASSERT_EQ(heard.size(), 1u);  // the first buffer always reports
  LevelMeter expected_meter;
  // The levels come from the mono frames 0, 1 and -0.5, not from the five raw samples. The fresh
  // meter here matches the fresh one in the context.
  const float rms = std::sqrt((0.0f + 1.0f + 0.25f) / 3.0f);
  const AmplitudeLevels expected = update_level_meter(rms, 1.0f, expected_meter);
  EXPECT_EQ(heard[0], to_json(expected));
}

TEST_F(PipelineTest, FullScaleNegativeSamplesAreClampedBeforeWriting) {
  auto c = context(1, 16000, 16000, dir_ / "clamp.wav");
  auto callback = make_data_callback(c);
  const std::vector<std::int16_t> raw{-32768, 32767, 0};
  callback(
      platform::audio::InputBuffer{platform::audio::SampleFormat::i16, raw.data(), raw.size()});
  const std::vector<std::uint16_t> unsigned_raw{0, 65535};
  callback(platform::audio::InputBuffer{platform::audio::SampleFormat::u16, unsigned_raw.data(),
                                        unsigned_raw.size()});
  finalize(*c);
  // -32768 becomes -1.0000305, is clamped to -1 and is written as -32767. Without the clamp it
  // would come back as -32768. The second buffer arrives at the same clock time and is still
  // written: only events are throttled.
  EXPECT_EQ(read_wav(dir_ / "clamp.wav").samples,
            (std::vector<std::int16_t>{-32767, 32767, 0, -32767, 32767}));
}

TEST_F(PipelineTest, DictationBuffersAreResampledEachOnItsOwn) {
  auto c = context(1, 48000, 16000, dir_ / "rate.wav");
  handle_capture_samples(*c, std::vector<float>(480, 0.5f));
  handle_capture_samples(*c, std::vector<float>(480, -0.5f));
  finalize(*c);
  WavFile w = read_wav(dir_ / "rate.wav");
  EXPECT_EQ(w.rate, 16000u);
  ASSERT_EQ(w.samples.size(), 320u);
  // Samples 159 and 160 are the last of the first buffer and the first of the second. The jump
  // between them is sharp, so nothing is interpolated across the boundary.
  EXPECT_EQ(w.samples[159], 16384);
  EXPECT_EQ(w.samples[160], -16384);
}

TEST_F(PipelineTest, AmplitudeEventsAreThrottledToOnePerFiftyMilliseconds) {
  auto c = context(1, 16000, 16000, dir_ / "throttle.wav");
  const std::vector<float> buffer(160, 0.2f);
  auto count = [&] { return events_named(kRecordingAmplitudeEvent).size(); };
  handle_capture_samples(*c, buffer);
  EXPECT_EQ(count(), 1u);
  now_ += 30;
  handle_capture_samples(*c, buffer);
  EXPECT_EQ(count(), 1u);
  now_ += 20;  // 50 ms after the last event
  handle_capture_samples(*c, buffer);
  EXPECT_EQ(count(), 2u);
  // A clock that jumps back reports nothing until it passes the last event plus 50 ms again.
  now_ -= 500;
  handle_capture_samples(*c, buffer);
  // 1,000,099 is 49 ms after the last event, and the next step makes it exactly 50.
  now_ += 549;
  handle_capture_samples(*c, buffer);
  EXPECT_EQ(count(), 2u);
  now_ += 1;
  handle_capture_samples(*c, buffer);
  EXPECT_EQ(count(), 3u);
  // Empty buffers and a zero channel count do nothing at all.
  now_ += 100;
  handle_capture_samples(*c, std::vector<float>{});
  // The clock was moved on by 100 ms first, so throttling can't be the reason why no event
  // follows.
  c->channels = 0;
  handle_capture_samples(*c, buffer);
  EXPECT_EQ(count(), 3u);
}

// A full disk is Linux's /dev/full, which Wine reaches through its drive Z: (the host's root);
// Windows itself has no such device.
TEST_F(PipelineTest, AFailedWriteIsReportedOnceAndDropsTheBuffersLevel) {
  const bool windows = platform::executable_suffix() == ".exe";
  if (windows && !platform::get_env("WINEPREFIX"))
    GTEST_SKIP() << "a full disk is made only under Wine, from the host's /dev/full";
  auto c =
      context(1, 16000, 16000, platform::path_from_utf8(windows ? "Z:\\dev\\full" : "/dev/full"));
  // The failure has to surface within this one call, so the buffer is long: 40000 bytes of
  // samples.
  handle_capture_samples(*c, std::vector<float>(20000, 0.1f));
  // std::system_category() takes the system's own error numbers, which on Windows differ from the
  // errno values of the C runtime.
  const int disk_full = windows ? 112 : ENOSPC;  // ERROR_DISK_FULL on Windows
  const std::string text = "Failed to write the recording file: " +
                           std::error_code(disk_full, std::system_category()).message();
  EXPECT_EQ(errors_->try_recv(), text);
  // Comparing the whole list also proves that a single error event was sent for all 20000 samples.
  EXPECT_EQ(events_named(kRecordingErrorEvent), std::vector<Json>{Json(text)});
  EXPECT_TRUE(events_named(kRecordingAmplitudeEvent).empty());
  // The writer stays in its slot for the next buffer.
  auto held = c->writer->lock();
  // Taking the lock again shows that the failed write did not poison the slot.
  ASSERT_TRUE(held);
  EXPECT_TRUE((*held)->has_value());
}

TEST_F(PipelineTest, APoisonedWriterIsMeasuredButNotWritten) {
  auto c = context(1, 16000, 16000, dir_ / "poison.wav");
  try {
    // As with the meter, unwinding past the live guard poisons the slot, so the capture code can
    // no longer take the writer.
    auto held = c->writer->lock();
    throw std::runtime_error("a failure while the writer is held");
  } catch (const std::runtime_error&) {
  }
  handle_capture_samples(*c, std::vector<float>{0.5f, 0.5f});
  // The level still goes out, while the skipped write is reported neither as an event nor to the
  // worker.
  EXPECT_EQ(events_named(kRecordingAmplitudeEvent).size(), 1u);
  EXPECT_TRUE(events_named(kRecordingErrorEvent).empty());
  EXPECT_FALSE(errors_->try_recv());
}

TEST_F(PipelineTest, StreamErrorsGoToTheWorkerAndTheFrontEnd) {
  auto c = context(1, 16000, 16000, dir_ / "err.wav");
  make_error_callback(c)(std::string(platform::audio::kDeviceNotAvailable));
  const std::string text =
      "Audio input stream error: The requested device is no longer available. For example, it "
      "has been unplugged.";
  EXPECT_EQ(errors_->try_recv(), text);
  EXPECT_EQ(events_named(kRecordingErrorEvent), std::vector<Json>{Json(text)});
  // A worker that is gone does not make the callback fail.
  errors_.reset();
  // With the receiver destroyed the message has no taker, yet the front end must still get its
  // event, the second in all.
  make_error_callback(c)("again");
  EXPECT_EQ(events_named(kRecordingErrorEvent).size(), 2u);
}

}  // namespace
}  // namespace quarvel::voice::testing
