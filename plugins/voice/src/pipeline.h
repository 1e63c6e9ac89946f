#pragma once

// The sample pipeline of a capture session, run on the audio library's stream thread for every
// buffer: conversion to float, mix to mono, linear resampling to the file's rate, 16-bit
// writing, RMS and peak, the smoothed level meter, and amplitude events at most every 50 ms.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_input.h"
#include "plugins/voice/src/channel.h"
#include "plugins/voice/src/events.h"
#include "plugins/voice/src/guarded.h"
#include "plugins/voice/src/wav_writer.h"
#include "shell/app.h"

namespace quarvel::voice {

struct LevelMeterState {
  float noise_floor = 0.006f;
  float rms_average = 0.018f;
  float peak_follower = 0.12f;
  float level = 0.0f;
};

using LevelMeter = Guarded<LevelMeterState>;
// The session's writer: the callback writes through it, the finish takes the writer out.
using WriterSlot = Guarded<std::optional<WavWriter>>;

// Milliseconds since 1970-01-01 UTC; the amplitude throttle's clock.
using WallClockMs = std::function<std::uint64_t()>;
std::uint64_t system_now_ms();

struct CaptureCallbackContext {
  shell::AppHandle app;
  Sender<std::string> error_sender;
  std::shared_ptr<WriterSlot> writer;
  std::shared_ptr<LevelMeter> meter;
  std::shared_ptr<std::atomic<std::uint64_t>> last_amplitude_ms;
  std::string amplitude_event;
  std::string error_event;
  std::uint16_t channels = 1;
  std::uint32_t input_rate = 0;
  std::uint32_t output_rate = 0;
  WallClockMs now_ms = system_now_ms;
};

// Conversions of the integer formats to float.
float sample_to_float(std::int16_t x);
float sample_to_float(std::uint16_t x);

// A mono value as a 16-bit sample: rounded half away from zero, clamped.
std::int16_t to_i16(float y);

void handle_capture_samples(CaptureCallbackContext& context, std::span<const float> samples);
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t input_rate,
                                   std::uint32_t output_rate);
AmplitudeLevels update_level_meter(float rms, float peak, LevelMeter& meter);
void report_stream_error(CaptureCallbackContext& context, const std::string& stream_error);

// The stream's callbacks. The data callback converts 16-bit and float buffers and runs the
// pipeline; the session builds its stream only in a format it accepts.
platform::audio::DataCallback make_data_callback(std::shared_ptr<CaptureCallbackContext> context);
platform::audio::ErrorCallback make_error_callback(std::shared_ptr<CaptureCallbackContext> context);

}  // namespace quarvel::voice
