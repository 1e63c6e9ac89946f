/*
 * Turns each captured buffer into file samples and level events. The data callback brings the
 * buffer to float and passes it to handle_capture_samples, which mixes it to mono, resamples and
 * writes it, then feeds RMS and peak to the level meter. The writer and the meter sit behind
 * separate locks that are never held together. A write failure ends the work on that buffer and
 * goes both to the session's channel and to the front end, as stream errors do.
 */
#include "plugins/voice/src/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quarvel::voice {
namespace {

float clamp01(float x) {
  return std::clamp(x, 0.0f, 1.0f);
}

}  // namespace

// A clock set before 1970 gives 0, since a negative count would wrap to a huge unsigned value.
std::uint64_t system_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The lowest input, -32768, comes out slightly below -1; the clamp in the mono mix brings it back
// into range.
float sample_to_float(std::int16_t x) {
  return static_cast<float>(x) / 32767.0f;
}
// Unsigned samples are centred on the middle of their range: 0 becomes -1 and 65535 becomes 1.
float sample_to_float(std::uint16_t x) {
  return (static_cast<float>(x) / 65535.0f) * 2.0f - 1.0f;
}

// For example 0.5 gives 16383.5 and is stored as 16384. The clamp comes before the cast because
// converting an out-of-range float to an integer is undefined.
std::int16_t to_i16(float y) {
  const float s = std::round(y * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(s, -32768.0f, 32767.0f));
}

std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t input_rate,
                                   std::uint32_t output_rate) {
  if (input_rate == output_rate || input_rate == 0 || output_rate == 0)
    return {samples.begin(), samples.end()};
  const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  const auto n = static_cast<std::size_t>(std::round(static_cast<double>(samples.size()) * ratio));
  std::vector<float> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double position = static_cast<double>(i) / ratio;
    const auto j = static_cast<std::size_t>(std::floor(position));
    // Past the last pair the final sample is its own neighbour. Empty input gives n = 0, so size()
    // - 1 is never computed on an empty span.
    const std::size_t k = std::min(j + 1, samples.size() - 1);
    const auto w = static_cast<float>(position - static_cast<double>(j));
    out.push_back(samples[j] + (samples[k] - samples[j]) * w);
  }
  return out;
}

// Rates loudness against a range that adapts to recent sound. On a fresh meter, rms 0.1 and peak
// 0.2 give a floor of 0.008 and a ceiling near 0.132; the target is then about 0.94, and the level
// rises from 0 to about 0.34.
AmplitudeLevels update_level_meter(float rms, float peak, LevelMeter& meter) {
  auto held = meter.lock();
  // A poisoned meter costs only the smoothing: the raw values are reported and the capture goes
  // on.
  if (!held) return {clamp01(rms), clamp01(rms), clamp01(peak)};
  LevelMeterState& m = **held;

  // A loud buffer feeds the floor back into itself, which leaves it unchanged, so speech cannot
  // raise the noise estimate.
  const float sample = rms < 0.035f ? rms : m.noise_floor;
  m.noise_floor = std::clamp(0.985f * m.noise_floor + 0.015f * sample, 0.002f, 0.03f);
  m.rms_average = std::clamp(0.93f * m.rms_average + 0.07f * rms, 0.002f, 0.75f);

  // The follower moves 18% of the way up but only 1.5% of the way down, so the range opens quickly
  // and closes slowly.
  const float target_peak = std::max(peak, 1.25f * rms);
  if (target_peak > m.peak_follower)
    m.peak_follower = 0.82f * m.peak_follower + 0.18f * target_peak;
  else
    m.peak_follower = 0.985f * m.peak_follower + 0.015f * target_peak;
  m.peak_follower = std::clamp(m.peak_follower, 0.065f, 0.75f);

  // With the floor at most 0.028 and the ceiling at least 0.065, the divisors below stay positive.
  const float floor = std::clamp(m.noise_floor + 0.002f, 0.003f, 0.028f);
  const float ceiling = std::clamp(
      std::max({0.98f * m.peak_follower, 1.28f * m.rms_average, floor + 0.05f}), 0.065f, 0.75f);

  const float r = clamp01((rms - floor) / (ceiling - floor));
  const float a = clamp01((m.rms_average - floor) / (ceiling - floor));
  const float k = clamp01((peak - 0.8f * floor) / (1.12f * ceiling - 0.8f * floor));

  const float d = std::min(1.0f, std::fabs(r - a));
  const float transient = std::min(1.0f, std::max(k - a, 0.0f));
  float e =
      clamp01(0.56f * r + 0.24f * transient + 0.2f * d - std::min(0.16f, std::max(0.0f, 0.2f * a)));
  if (e < 0.2f)
    e *= 1.34f;
  else if (e < 0.42f)
    e *= 1.16f;

  const float boost = std::min(0.24f, std::max(0.0f, 0.12f * d + 0.42f * std::max(k - r, 0.0f)));
  const float target = clamp01(std::pow(clamp01(e), 0.86f) + boost);
  // The level covers 36% of the gap when rising and 12% when falling. It only approaches zero, so
  // values under 0.006 are reported as 0.
  m.level += (target - m.level) * (target > m.level ? 0.36f : 0.12f);

  return AmplitudeLevels{m.level < 0.006f ? 0.0f : std::min(1.0f, m.level),
                         clamp01(std::pow(r, 0.84f)), clamp01(std::pow(k, 0.76f))};
}

void handle_capture_samples(CaptureCallbackContext& c, std::span<const float> samples) {
  if (samples.empty() || c.channels == 0) return;

  std::vector<float> mono;
  mono.reserve(samples.size() / c.channels + 1);
  float peak = 0.0f;
  float sum_sq = 0.0f;
  // Samples are interleaved, one per channel in each frame: stereo 0.5 and -0.1 give 0.2. A
  // cut-off last frame is averaged over the samples it has.
  for (std::size_t start = 0; start < samples.size(); start += c.channels) {
    const std::size_t end = std::min(samples.size(), start + c.channels);
    float sum = 0.0f;
    for (std::size_t i = start; i < end; ++i) sum += samples[i];
    const float value = std::clamp(sum / static_cast<float>(end - start), -1.0f, 1.0f);
    mono.push_back(value);
    peak = std::max(peak, std::fabs(value));
    sum_sq += value * value;
  }

  std::vector<float> resampled;
  std::span<const float> out = mono;
  if (c.output_rate != c.input_rate) {
    resampled = resample_linear(mono, c.input_rate, c.output_rate);
    out = resampled;
  }

  std::optional<std::string> write_failure;
  // The three stars go through the expected, the guard and the optional. If the slot is poisoned
  // or already emptied, nothing is written but metering continues. The lock ends with this if, so
  // a failure is reported without holding it.
  if (auto held = c.writer->lock(); held && (*held)->has_value()) {
    WavWriter& writer = ***held;
    for (float y : out) {
      if (auto written = writer.write_sample(to_i16(y)); !written) {
        write_failure = VoiceError(VoiceError::Kind::WriteRecordingFile, written.error()).display();
        break;
      }
    }
  }
  if (write_failure) {
    // The audio callback must not finalise the file: the worker that owns the session gets
    // the text and ends it there.
    log_error(*write_failure);
    c.error_sender.send(*write_failure);
    emit_error_text(c.app, c.error_event, *write_failure);
    return;
  }

  const float rms = std::min(1.0f, std::sqrt(sum_sq / static_cast<float>(mono.size())));
  const AmplitudeLevels levels = update_level_meter(rms, peak, *c.meter);

  const std::uint64_t now = c.now_ms();
  const std::uint64_t last = c.last_amplitude_ms->load();
  // With last at 1000, a buffer at 1049 stays silent and one at 1050 emits. A clock that steps
  // back counts as zero elapsed instead of wrapping around. The meter has already been updated
  // either way.
  if ((now > last ? now - last : 0) >= 50) {
    c.last_amplitude_ms->store(now);
    emit_amplitude(c.app, c.amplitude_event, levels);
  }
}

void report_stream_error(CaptureCallbackContext& c, const std::string& stream_error) {
  const std::string text = "Audio input stream error: " + stream_error;
  c.error_sender.send(text);
  emit_error_text(c.app, c.error_event, text);
}

platform::audio::DataCallback make_data_callback(std::shared_ptr<CaptureCallbackContext> context) {
  using platform::audio::SampleFormat;
  // The callback shares ownership of the context, so the context lives as long as the stream can
  // call it.
  return [context = std::move(context)](const platform::audio::InputBuffer& buffer) {
    switch (buffer.format) {
      case SampleFormat::f32:
        handle_capture_samples(*context, buffer.as<float>());
        return;
      case SampleFormat::i16: {
        std::vector<float> f;
        f.reserve(buffer.samples);
        for (std::int16_t x : buffer.as<std::int16_t>()) f.push_back(sample_to_float(x));
        handle_capture_samples(*context, f);
        return;
      }
      case SampleFormat::u16: {
        std::vector<float> f;
        f.reserve(buffer.samples);
        for (std::uint16_t x : buffer.as<std::uint16_t>()) f.push_back(sample_to_float(x));
        handle_capture_samples(*context, f);
        return;
      }
      default:
        return;  // the session builds streams only in the formats it accepts
    }
  };
}

platform::audio::ErrorCallback make_error_callback(
    std::shared_ptr<CaptureCallbackContext> context) {
  return [context = std::move(context)](const std::string& error) {
    report_stream_error(*context, error);
  };
}

}  // namespace quarvel::voice
