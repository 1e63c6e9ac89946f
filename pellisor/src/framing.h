#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarvel::pellisor {

// Inclusive limit on a frame's body, in both directions.
inline constexpr std::uint32_t kMaxMessageSize = 1'048'576;

inline constexpr std::size_t kStreamBufferSize = 8192;

// Buffered reading from a standard-stream descriptor; interrupted reads are repeated.
class FdReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}

  enum class Status { ok, end, error };
  struct Result {
    Status status;
    std::size_t got;        // bytes delivered before the end or the error
    std::error_code error;  // for Status::error
  };
  // Fills `out` completely unless input ends or fails first.
  [[nodiscard]] Result read_exact(char* out, std::size_t size);

 private:
  int fd_;
  std::array<char, kStreamBufferSize> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Buffered writing to a standard-stream descriptor; flush() hands everything to it.
class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  ~FdWriter() { (void)flush(); }
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  [[nodiscard]] std::expected<void, std::error_code> write(std::string_view data);
  [[nodiscard]] std::expected<void, std::error_code> flush();

 private:
  [[nodiscard]] std::expected<void, std::error_code> write_all(std::string_view data);

  int fd_;
  std::array<char, kStreamBufferSize> buffer_{};
  std::size_t len_ = 0;
};

// A message, std::nullopt at the end of input, or the error's text.
[[nodiscard]] std::expected<std::optional<nlohmann::json>, std::string> read_native_message(
    FdReader& reader);

// On success the whole frame has reached the descriptor.
[[nodiscard]] std::expected<void, std::string> write_native_message(FdWriter& writer,
                                                                    const nlohmann::json& value);

}  // namespace quarvel::pellisor
