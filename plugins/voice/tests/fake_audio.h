#pragma once

// A scripted audio device for the voice tests. The test decides what the host reports (no
// device, a configuration error, a format, failures when building or playing the stream, a
// slow start) and pushes buffers itself, on its own thread, as the library's stream thread
// would. A push after the stream was dropped reaches no callback.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_input.h"

namespace quarvel::voice::testing {

namespace audio = platform::audio;

struct FakeAudioScript {
  bool has_device = true;
  std::expected<audio::InputConfig, std::string> config =
      audio::InputConfig{2, 48'000, audio::SampleFormat::f32};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
};

class FakeAudio final : public audio::AudioHost {
 public:
  struct Stream {
    std::mutex mutex;  // held while a callback runs, and by the drop
    audio::InputConfig config;
    audio::DataCallback on_data;
    audio::ErrorCallback on_error;
    bool playing = false;
    bool dropped = false;
  };

  void script(FakeAudioScript s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }

  std::unique_ptr<audio::InputDevice> default_input_device() override;

  // Waits until a stream plays; false on time-out.
  bool wait_playing(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return current_ && current_playing(); });
  }

  // Hands one buffer to the playing stream's callback; false when none plays (nothing ran).
  template <class T>
  bool push(std::span<const T> samples, audio::SampleFormat format) {
    auto stream = current();
    if (!stream) return false;
    std::lock_guard lock(stream->mutex);
    if (!stream->playing || stream->dropped) return false;
    stream->on_data(audio::InputBuffer{format, samples.data(), samples.size()});
    return true;
  }
  bool push_f32(const std::vector<float>& s) {
    return push<float>(std::span<const float>(s), audio::SampleFormat::f32);
  }

  bool fail_stream(const std::string& text) {
    auto stream = current();
    if (!stream) return false;
    std::lock_guard lock(stream->mutex);
    if (!stream->playing || stream->dropped) return false;
    stream->on_error(text);
    return true;
  }

  // While held, play() waits for release_play(), or for release_one(), which lets the plays
  // through one at a time in the order they came; wait_play_blocked() tells when `count` wait.
  void hold_play() {
    std::lock_guard lock(mutex_);
    held_ = true;
    released_ = tickets_;
  }
  void release_play() {
    std::lock_guard lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  void release_one() {
    std::lock_guard lock(mutex_);
    ++released_;
    cv_.notify_all();
  }
  bool wait_play_blocked(std::chrono::milliseconds limit = std::chrono::seconds(5), int count = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return blocked_ >= count; });
  }
  void pass_gate() {
    std::unique_lock lock(mutex_);
    const int ticket = tickets_++;
    ++blocked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_ || ticket < released_; });
    --blocked_;
  }

  int streams_built() const {
    std::lock_guard lock(mutex_);
    return built_;
  }
  bool stream_dropped() const {
    auto stream = current();
    if (!stream) return false;
    std::lock_guard lock(stream->mutex);
    return stream->dropped;
  }

  std::shared_ptr<Stream> current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

 private:
  friend class FakeDevice;
  friend class FakeStream;
  bool current_playing() const {
    std::lock_guard lock(current_->mutex);
    return current_->playing && !current_->dropped;
  }
  void notify() {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  FakeAudioScript script_;
  std::shared_ptr<Stream> current_;
  int built_ = 0;
  bool held_ = false;
  int blocked_ = 0;
  int tickets_ = 0;
  int released_ = 0;
};

class FakeStream final : public audio::InputStream {
 public:
  FakeStream(FakeAudio& host, std::shared_ptr<FakeAudio::Stream> stream, FakeAudioScript script)
      : host_(host), stream_(std::move(stream)), script_(std::move(script)) {}
  // As a real stream: once dropped, no callback runs and what the callbacks held is released.
  ~FakeStream() override {
    audio::DataCallback on_data;
    audio::ErrorCallback on_error;
    {
      std::lock_guard lock(stream_->mutex);
      stream_->dropped = true;
      on_data = std::move(stream_->on_data);
      on_error = std::move(stream_->on_error);
    }
  }
  [[nodiscard]] std::expected<void, std::string> play() override {
    host_.pass_gate();
    if (script_.play_error) return std::unexpected(*script_.play_error);
    {
      std::lock_guard lock(stream_->mutex);
      stream_->playing = true;
    }
    host_.notify();
    return {};
  }

 private:
  FakeAudio& host_;
  std::shared_ptr<FakeAudio::Stream> stream_;
  FakeAudioScript script_;
};

class FakeDevice final : public audio::InputDevice {
 public:
  FakeDevice(FakeAudio& host, FakeAudioScript script) : host_(host), script_(std::move(script)) {}
  std::string name() const override { return "scripted microphone"; }
  [[nodiscard]] std::expected<audio::InputConfig, std::string> default_input_config() override {
    return script_.config;
  }
  [[nodiscard]] std::expected<std::unique_ptr<audio::InputStream>, std::string> build_input_stream(
      const audio::InputConfig& config, audio::DataCallback on_data,
      audio::ErrorCallback on_error) override {
    if (script_.build_error) return std::unexpected(*script_.build_error);
    auto stream = std::make_shared<FakeAudio::Stream>();
    stream->config = config;
    stream->on_data = std::move(on_data);
    stream->on_error = std::move(on_error);
    {
      std::lock_guard lock(host_.mutex_);
      host_.current_ = stream;
      ++host_.built_;
    }
    return std::make_unique<FakeStream>(host_, stream, script_);
  }

 private:
  FakeAudio& host_;
  FakeAudioScript script_;
};

inline std::unique_ptr<audio::InputDevice> FakeAudio::default_input_device() {
  std::lock_guard lock(mutex_);
  if (!script_.has_device) return nullptr;
  return std::make_unique<FakeDevice>(*this, script_);
}

}  // namespace quarvel::voice::testing
