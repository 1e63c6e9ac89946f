#include "pellisor/src/framing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/strict_json.h"

namespace quarvel::pellisor {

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
    const ssize_t n =
        direct ? ::read(fd_, out + got, size - got) : ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {Status::Error, got, errno};
    }
    if (n == 0) return {Status::End, got, 0};
    if (direct) {
      got += static_cast<std::size_t>(n);
    } else {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
  }
  return {Status::Ok, got, 0};
}

std::expected<void, int> FdWriter::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, int> FdWriter::write(std::string_view data) {
  if (len_ + data.size() > buffer_.size()) {
    if (auto r = flush(); !r) return r;
    if (data.size() >= buffer_.size()) return write_all(data);
  }
  std::memcpy(buffer_.data() + len_, data.data(), data.size());
  len_ += data.size();
  return {};
}

std::expected<void, int> FdWriter::flush() {
  const std::size_t pending = len_;
  len_ = 0;
  return write_all(std::string_view(buffer_.data(), pending));
}

std::expected<std::optional<nlohmann::json>, std::string> read_native_message(FdReader& reader) {
  unsigned char header[4];
  auto r = reader.read_exact(reinterpret_cast<char*>(header), sizeof header);
  if (r.status == FdReader::Status::End) return std::optional<nlohmann::json>{};
  if (r.status == FdReader::Status::Error)
    return std::unexpected(std::string(std::strerror(r.error)));
  const std::uint32_t size = std::uint32_t{header[0]} | (std::uint32_t{header[1]} << 8) |
                             (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 24);
  if (size > kMaxMessageSize)
    return std::unexpected(std::string("Native message exceeds the maximum supported size."));
  std::string body(size, '\0');
  r = reader.read_exact(body.data(), size);
  if (r.status == FdReader::Status::End)
    return std::unexpected(std::string("failed to fill whole buffer"));
  if (r.status == FdReader::Status::Error)
    return std::unexpected(std::string(std::strerror(r.error)));
  // A repeated key keeps its last value; the depth bound keeps hostile nesting off the stack.
  auto value = common::read_json(body, {.refuse_duplicate_members = false, .max_depth = 128});
  if (!value) return std::unexpected("Native message is not valid JSON: " + value.error());
  return std::optional<nlohmann::json>(std::move(*value));
}

std::expected<void, std::string> write_native_message(FdWriter& writer,
                                                      const nlohmann::json& value) {
  std::string body;
  body.reserve(128);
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
  auto fail = [](int err) { return std::unexpected(std::string(std::strerror(err))); };
  if (auto r = writer.write(std::string_view(header, 4)); !r) return fail(r.error());
  if (auto r = writer.write(body); !r) return fail(r.error());
  if (auto r = writer.flush(); !r) return fail(r.error());
  return {};
}

}  // namespace quarvel::pellisor
