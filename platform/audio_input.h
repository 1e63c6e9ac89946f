#pragma once

// Audio capture behind a small interface: the default input device, its default configuration
// and an input stream that hands interleaved sample buffers to a data callback. The program
// uses the PortAudio implementation; tests script their own devices.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quarvel::platform::audio {

enum class SampleFormat { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };

// "I16", "F32", ...
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48'000;
  SampleFormat format = SampleFormat::f32;
};

// One buffer of interleaved samples in the stream's format, valid only during the callback.
struct InputBuffer {
  SampleFormat format = SampleFormat::f32;
  const void* data = nullptr;
  std::size_t samples = 0;  // all channels together

  template <class T>
  std::span<const T> as() const {
    return {static_cast<const T*>(data), samples};
  }
};

using DataCallback = std::function<void(const InputBuffer&)>;
// Called with the library's text when the running stream fails (the device went away, ...).
using ErrorCallback = std::function<void(const std::string&)>;

// The texts with which a device's default configuration cannot be read.
inline constexpr std::string_view kDeviceNotAvailable =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kStreamTypeNotSupported =
    "The requested stream type is not supported by the device.";
std::string backend_specific_error(std::string_view detail);

// A built input stream. Destroying it stops the capture and returns only once no callback can
// run any more, so whatever the callbacks reach may be released right after.
class InputStream {
 public:
  virtual ~InputStream() = default;
  [[nodiscard]] virtual std::expected<void, std::string> play() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual std::string name() const = 0;
  [[nodiscard]] virtual std::expected<InputConfig, std::string> default_input_config() = 0;
  // The stream uses the library's default buffer size. A format the device layer cannot
  // deliver fails with "Unsupported sample format: <name>".
  [[nodiscard]] virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const InputConfig& config, DataCallback on_data, ErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // None when the system has no default capture device.
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

std::string unsupported_sample_format(SampleFormat format);

// The system's audio through PortAudio (on Linux its ALSA path, which reaches the sound server).
std::shared_ptr<AudioHost> portaudio_host();

}  // namespace quarvel::platform::audio
