#pragma once

// Base64 with the standard alphabet and padding. Decoding is strict on purpose: a lenient
// decoder lets many texts stand for the same bytes and quietly accepts a caller's mangled data,
// and we would rather refuse it. The error texts end up in command answers that the front end
// shows, so treat their wording as part of the interface.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::common {

struct Base64Error {
  enum class Kind { invalid_symbol, invalid_length, invalid_last_symbol, invalid_padding };
  Kind kind;
  std::size_t offset = 0;   // invalid_symbol, invalid_last_symbol: byte offset in the text;
                            // invalid_length: the length found invalid
  std::uint8_t symbol = 0;  // the offending byte, for the two symbol kinds

  // "Invalid symbol 10, offset 4.", "Invalid input length: 5",
  // "Invalid last symbol 66, offset 1.", "Invalid padding".
  std::string to_string() const;
  bool operator==(const Base64Error&) const = default;
};

std::string base64_encode(std::string_view bytes);

[[nodiscard]] std::expected<std::string, Base64Error> base64_decode(std::string_view text);

}  // namespace quarvel::common
