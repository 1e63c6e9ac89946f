/*
 * Carries JSON messages over byte streams as frames: a 4-byte little-endian length, then that many
 * bytes of text. FdReader and FdWriter hide short reads and writes behind one 8192-byte buffer
 * each, and the two message functions add the length, the size limit and the JSON conversion. One
 * reader must serve a stream for its whole life, because its buffer may already hold the start of
 * the next frame.
 */
#include "pellisor/src/framing.h"

#include <cstring>
#include <vector>

#include "common/strict_json.h"
#include "platform/std_streams.h"

namespace quarvel::pellisor {

// Serves buffered bytes first and refills only when they run out, so bytes left over from one call
// are the first of the next. A size of 0 succeeds without touching the stream.
FdReader::Result FdReader::read_exact(char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    if (pos_ < len_) {
      const std::size_t n = std::min(size - got, len_ - pos_);
      std::memcpy(out + got, buffer_.data() + pos_, n);
      pos_ += n;
      got += n;
      continue;
    }
    // Large reads bypass the buffer, as the buffer would only add a copy.
    const bool direct = size - got >= buffer_.size();
    const auto n = direct ? platform::read_stream(fd_, out + got, size - got)
                          : platform::read_stream(fd_, buffer_.data(), buffer_.size());
    if (!n) return {Status::error, got, n.error()};
    if (*n == 0) return {Status::end, got, {}};
    if (direct) {
      got += *n;
    } else {
      pos_ = 0;
      len_ = *n;
    }
  }
  return {Status::ok, got, {}};
}

std::expected<void, std::error_code> FdWriter::write_all(std::string_view data) {
  while (!data.empty()) {
    const auto n = platform::write_stream(fd_, data.data(), data.size());
    if (!n) return std::unexpected(n.error());
    data.remove_prefix(*n);
  }
  return {};
}

std::expected<void, std::error_code> FdWriter::write(std::string_view data) {
  // Data that fits exactly is still buffered: a 4-byte header and an 8188-byte body fill all 8192
  // bytes and leave in one flush. With 8189 the header is flushed first, then the body is buffered
  // alone. Flushing before the direct write keeps the bytes in order.
  if (len_ + data.size() > buffer_.size()) {
    if (auto r = flush(); !r) return r;
    if (data.size() >= buffer_.size()) return write_all(data);
  }
  std::memcpy(buffer_.data() + len_, data.data(), data.size());
  len_ += data.size();
  return {};
}

std::expected<void, std::error_code> FdWriter::flush() {
  const std::size_t pending = len_;
  // Cleared before writing, so after a failure the destructor's flush does not send the same bytes
  // again.
  len_ = 0;
  return write_all(std::string_view(buffer_.data(), pending));
}

std::expected<std::optional<nlohmann::json>, std::string> read_native_message(FdReader& reader) {
  unsigned char header[4];
  auto r = reader.read_exact(reinterpret_cast<char*>(header), sizeof header);
  // End of input anywhere in the header counts as a normal end; once the length is known, it is an
  // error.
  if (r.status == FdReader::Status::end) return std::optional<nlohmann::json>{};
  if (r.status == FdReader::Status::error) return std::unexpected(r.error.message());
  // The bytes 00 01 00 00 give 256. Each byte is widened to unsigned before its shift, since a set
  // top bit shifted by 24 would not fit a signed int.
  const std::uint32_t size = std::uint32_t{header[0]} | (std::uint32_t{header[1]} << 8) |
                             (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 24);
  // Tested before the body is allocated, so a header announcing gigabytes costs no memory.
  if (size > kMaxMessageSize)
    return std::unexpected(std::string("Native message exceeds the maximum supported size."));
  std::string body(size, '\0');
  r = reader.read_exact(body.data(), size);
  if (r.status == FdReader::Status::end)
    return std::unexpected(std::string("failed to fill whole buffer"));
  if (r.status == FdReader::Status::error) return std::unexpected(r.error.message());
  // A repeated key keeps its last value; the depth bound keeps hostile nesting off the stack.
  auto value = common::read_json(body, {.refuse_duplicate_members = false});
  if (!value) return std::unexpected("Native message is not valid JSON: " + value.error());
  return std::optional<nlohmann::json>(std::move(*value));
}

std::expected<void, std::string> write_native_message(FdWriter& writer,
                                                      const nlohmann::json& value) {
  std::string body;
  body.reserve(128);
  // dump throws on strings that are not valid UTF-8. Nothing has been written by then, so the
  // output stays at a frame boundary.
  try {
    body = value.dump();
  } catch (const nlohmann::json::exception& ex) {
    return std::unexpected(std::string("Native response could not be encoded as JSON: ") +
                           ex.what());
  }
  if (body.size() > kMaxMessageSize)
    return std::unexpected(std::string("Native response exceeds the maximum supported size."));
  const auto size = static_cast<std::uint32_t>(body.size());
  const char header[4] = {static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                          static_cast<char>((size >> 16) & 0xFF), static_cast<char>(size >> 24)};
  auto fail = [](const std::error_code& err) { return std::unexpected(err.message()); };
  if (auto r = writer.write(std::string_view(header, 4)); !r) return fail(r.error());
  if (auto r = writer.write(body); !r) return fail(r.error());
  // Without this a short response would stay in the buffer while the browser waits for it.
  if (auto r = writer.flush(); !r) return fail(r.error());
  return {};
}

}  // namespace quarvel::pellisor
