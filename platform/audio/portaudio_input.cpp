// The audio device layer over PortAudio. The library is initialised while any device or stream
// is alive and terminated when the last one goes, so every new session sees the devices as
// they are now. PortAudio's set-up and tear-down are not thread-safe: one lock covers them and
// every call that opens, closes or queries.

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include "platform/audio_input.h"

namespace quarvel::platform::audio {
namespace {

std::mutex& library_mutex() {
  static std::mutex m;
  return m;
}

std::string pa_error_text(PaError error) {
  if (error == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info != nullptr && info->errorText != nullptr && *info->errorText != '\0')
      return backend_specific_error(info->errorText);
  }
  return Pa_GetErrorText(error);
}

// One hold on the initialised library; the last one released terminates it.
class LibraryHold {
 public:
  static std::expected<std::shared_ptr<LibraryHold>, std::string> acquire() {
    std::lock_guard lock(library_mutex());
    if (PaError e = Pa_Initialize(); e != paNoError)
      return std::unexpected(backend_specific_error(pa_error_text(e)));
    return std::shared_ptr<LibraryHold>(new LibraryHold());
  }
  ~LibraryHold() {
    std::lock_guard lock(library_mutex());
    Pa_Terminate();
  }
  LibraryHold(const LibraryHold&) = delete;
  LibraryHold& operator=(const LibraryHold&) = delete;

 private:
  LibraryHold() = default;
};

std::optional<PaSampleFormat> pa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::i8:
      return paInt8;
    case SampleFormat::i16:
      return paInt16;
    case SampleFormat::i32:
      return paInt32;
    case SampleFormat::u8:
      return paUInt8;
    case SampleFormat::f32:
      return paFloat32;
    default:
      return std::nullopt;
  }
}

class PortAudioStream final : public InputStream {
 public:
  PortAudioStream(std::shared_ptr<LibraryHold> hold, SampleFormat format, int channels,
                  DataCallback on_data, ErrorCallback on_error)
      : hold_(std::move(hold)),
        format_(format),
        channels_(channels),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~PortAudioStream() override {
    stopping_.store(true);
    if (stream_ != nullptr) {
      std::lock_guard lock(library_mutex());
      // Stopping waits for the callback thread to end: no callback runs after this returns.
      if (Pa_IsStreamStopped(stream_) == 0) Pa_StopStream(stream_);
      Pa_CloseStream(stream_);
    }
  }

  std::expected<void, std::string> open(PaDeviceIndex device, const InputConfig& config,
                                        PaSampleFormat format) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (info == nullptr) return std::unexpected(std::string(kDeviceNotAvailable));
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = config.channels;
    params.sampleFormat = format;
    params.suggestedLatency = info->defaultLowInputLatency;
    std::lock_guard lock(library_mutex());
    PaError e =
        Pa_OpenStream(&stream_, &params, nullptr, config.sample_rate, paFramesPerBufferUnspecified,
                      paNoFlag, &PortAudioStream::on_buffer, this);
    if (e != paNoError) {
      stream_ = nullptr;
      return std::unexpected(pa_error_text(e));
    }
    Pa_SetStreamFinishedCallback(stream_, &PortAudioStream::on_finished);
    return {};
  }

  std::expected<void, std::string> play() override {
    std::lock_guard lock(library_mutex());
    if (PaError e = Pa_StartStream(stream_); e != paNoError)
      return std::unexpected(pa_error_text(e));
    return {};
  }

 private:
  static int on_buffer(const void* input, void*, unsigned long frames,
                       const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    if (input == nullptr || frames == 0) return paContinue;
    try {
      self->on_data_(InputBuffer{
          self->format_, input,
          static_cast<std::size_t>(frames) * static_cast<std::size_t>(self->channels_)});
    } catch (...) {
      // Nothing may unwind into the library's thread.
    }
    return paContinue;
  }

  // The library ends a stream on its own only when the device fails or disappears.
  static void on_finished(void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    if (self->stopping_.load()) return;
    try {
      self->on_error_(std::string(kDeviceNotAvailable));
    } catch (...) {
    }
  }

  std::shared_ptr<LibraryHold> hold_;
  SampleFormat format_;
  int channels_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  PaStream* stream_ = nullptr;
  std::atomic<bool> stopping_{false};
};

class PortAudioDevice final : public InputDevice {
 public:
  PortAudioDevice(std::shared_ptr<LibraryHold> hold, PaDeviceIndex index)
      : hold_(std::move(hold)), index_(index) {}

  std::string name() const override {
    std::lock_guard lock(library_mutex());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    return info != nullptr && info->name != nullptr ? info->name : "";
  }

  std::expected<InputConfig, std::string> default_input_config() override {
    std::lock_guard lock(library_mutex());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (info == nullptr) return std::unexpected(std::string(kDeviceNotAvailable));
    if (info->maxInputChannels <= 0) return std::unexpected(std::string(kStreamTypeNotSupported));
    InputConfig config;
    // Virtual devices (a sound server's "default") announce dozens of channels; a microphone
    // is at most stereo, and everything is mixed to mono anyway.
    config.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
    config.sample_rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
    // The library converts to 32-bit float from whatever the hardware delivers.
    config.format = SampleFormat::f32;
    return config;
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const InputConfig& config, DataCallback on_data, ErrorCallback on_error) override {
    auto format = pa_format(config.format);
    if (!format) return std::unexpected(unsupported_sample_format(config.format));
    auto stream = std::make_unique<PortAudioStream>(hold_, config.format, config.channels,
                                                    std::move(on_data), std::move(on_error));
    if (auto opened = stream->open(index_, config, *format); !opened)
      return std::unexpected(opened.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<LibraryHold> hold_;
  PaDeviceIndex index_;
};

class PortAudioHost final : public AudioHost {
 public:
  std::unique_ptr<InputDevice> default_input_device() override {
    auto hold = LibraryHold::acquire();
    if (!hold) return nullptr;
    PaDeviceIndex index;
    {
      std::lock_guard lock(library_mutex());
      index = Pa_GetDefaultInputDevice();
    }
    if (index == paNoDevice) return nullptr;
    return std::make_unique<PortAudioDevice>(std::move(*hold), index);
  }
};

}  // namespace

std::shared_ptr<AudioHost> portaudio_host() {
  static const std::shared_ptr<AudioHost> host = std::make_shared<PortAudioHost>();
  return host;
}

}  // namespace quarvel::platform::audio
