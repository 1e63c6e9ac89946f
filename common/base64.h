#pragma once

// Standard base64 (RFC 4648, section 4) with "=" padding. The decoder is strict: padding must
// be present and exact, no blank or line break is accepted, and the unused low bits of the last
// symbol must be zero. Its error texts are part of what commands answer, so they are fixed.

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

std::expected<std::string, Base64Error> base64_decode(std::string_view text);

}  // namespace quarvel::common
