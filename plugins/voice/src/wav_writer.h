#pragma once

// A RIFF/WAVE writer for integer PCM, little-endian. Creating truncates an existing file; the
// header's sizes are written when the writer is finalised, and also when it is dropped without
// that, so a file left behind is always a valid WAV of what was written.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace quarvel::voice {

struct WavSpec {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16'000;
  std::uint16_t bits_per_sample = 16;
};

class WavWriter {
 public:
  [[nodiscard]] static std::expected<WavWriter, std::string> create(
      const std::filesystem::path& path, const WavSpec& spec);
  // As create, but fails with the system's "file exists" text instead of replacing a file of that
  // name.
  [[nodiscard]] static std::expected<WavWriter, std::string> create_new(
      const std::filesystem::path& path, const WavSpec& spec);
  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&&) = delete;
  WavWriter(const WavWriter&) = delete;
  ~WavWriter();

  [[nodiscard]] std::expected<void, std::string> write_sample(std::int16_t sample);
  // Writes the sizes into the header and closes the file.
  [[nodiscard]] std::expected<void, std::string> finalize();

  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  WavWriter(platform::File file, WavSpec spec) : file_(std::move(file)), spec_(spec) {}
  [[nodiscard]] static std::expected<WavWriter, std::string> start(
      std::expected<platform::File, std::error_code> file, const WavSpec& spec);
  [[nodiscard]] std::expected<void, std::string> flush_buffer();

  platform::File file_;
  WavSpec spec_;
  std::array<unsigned char, 44> header_{};
  bool header_written_ = false;
  std::vector<unsigned char> buffer_;
  std::uint64_t data_bytes_ = 0;
};

}  // namespace quarvel::voice
