#include "plugins/voice/src/wav_writer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/path_text.h"

namespace quarvel::voice {
namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr std::size_t kBufferBytes = 16 * 1024;
// The RIFF size fields are 32 bits; the data may not grow beyond what they can describe.
constexpr std::uint64_t kMaxDataBytes = std::numeric_limits<std::uint32_t>::max() - 36;

void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put_u32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A four-letter chunk tag, without the terminating zero of the literal.
void put_tag(unsigned char* p, const char (&tag)[5]) {
  std::copy_n(tag, 4, p);
}

}  // namespace

std::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path,
                                                        const WavSpec& spec) {
  return start(platform::File::create_truncate(platform::utf8_from_path(path)), spec);
}

std::expected<WavWriter, std::string> WavWriter::create_new(const std::filesystem::path& path,
                                                            const WavSpec& spec) {
  return start(platform::File::create_new(platform::utf8_from_path(path)), spec);
}

std::expected<WavWriter, std::string> WavWriter::start(
    std::expected<platform::File, std::error_code> file, const WavSpec& spec) {
  if (!file) return std::unexpected(file.error().message());
  WavWriter writer(std::move(*file), spec);
  unsigned char* header = writer.header_.data();
  put_tag(header, "RIFF");
  put_u32(header + 4, 36);
  put_tag(header + 8, "WAVE");
  put_tag(header + 12, "fmt ");
  put_u32(header + 16, 16);
  put_u16(header + 20, 1);  // integer PCM
  put_u16(header + 22, spec.channels);
  put_u32(header + 24, spec.sample_rate);
  const std::uint16_t block_align =
      static_cast<std::uint16_t>(spec.channels * spec.bits_per_sample / 8);
  put_u32(header + 28, spec.sample_rate * block_align);
  put_u16(header + 32, block_align);
  put_u16(header + 34, spec.bits_per_sample);
  put_tag(header + 36, "data");
  put_u32(header + 40, 0);
  writer.buffer_.reserve(kBufferBytes);
  return writer;
}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : file_(std::exchange(other.file_, platform::File())),
      spec_(other.spec_),
      header_(other.header_),
      header_written_(other.header_written_),
      buffer_(std::move(other.buffer_)),
      data_bytes_(other.data_bytes_) {}

WavWriter::~WavWriter() {
  if (file_.is_open()) (void)finalize();
}

std::expected<void, std::string> WavWriter::write_sample(std::int16_t sample) {
  if (!file_.is_open()) return std::unexpected(std::string("the WAV file is already finalised"));
  if (data_bytes_ + buffer_.size() + 2 > kMaxDataBytes)
    return std::unexpected(std::string("the WAV file has reached its 4 GiB size limit"));
  const auto u = static_cast<std::uint16_t>(sample);
  buffer_.push_back(static_cast<unsigned char>(u));
  buffer_.push_back(static_cast<unsigned char>(u >> 8));
  if (buffer_.size() >= kBufferBytes) return flush_buffer();
  return {};
}

std::expected<void, std::string> WavWriter::flush_buffer() {
  // The header goes out with the first buffer, so a file that cannot be written fails there,
  // as every later write does. Writes go to their offsets: after a failed one, the next buffer
  // takes the place of what it left, and the header stays pending until it is written.
  if (!header_written_) {
    if (auto ec = file_.write_all_at(0, header_.data(), header_.size())) {
      buffer_.clear();
      return std::unexpected(ec.message());
    }
    header_written_ = true;
  }
  if (buffer_.empty()) return {};
  const auto ec = file_.write_all_at(kHeaderBytes + data_bytes_, buffer_.data(), buffer_.size());
  if (!ec) data_bytes_ += buffer_.size();
  buffer_.clear();
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> WavWriter::finalize() {
  if (!file_.is_open()) return {};
  std::string error;
  auto fail = [&](std::string text) {
    if (error.empty()) error = std::move(text);
  };
  if (auto flushed = flush_buffer(); !flushed) fail(flushed.error());
  platform::File file = std::exchange(file_, platform::File());
  // A half-written last sample would shift every later reader: the size counts whole samples.
  const std::uint64_t data = data_bytes_ - data_bytes_ % 2;
  unsigned char size[4];
  put_u32(size, static_cast<std::uint32_t>(36 + data));
  if (auto ec = file.write_all_at(4, size, 4)) fail(ec.message());
  put_u32(size, static_cast<std::uint32_t>(data));
  if (auto ec = file.write_all_at(40, size, 4)) fail(ec.message());
  if (auto ec = file.close()) fail(ec.message());
  if (!error.empty()) return std::unexpected(error);
  return {};
}

}  // namespace quarvel::voice
