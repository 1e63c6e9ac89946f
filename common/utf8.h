#pragma once

// Strict UTF-8 checking. Overlong forms, surrogates and code points above U+10FFFF are invalid.
// The error describes the first fault the way command answers report it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::common {

struct Utf8Error {
  std::size_t valid_up_to = 0;           // where the faulty sequence starts
  std::optional<std::size_t> error_len;  // bytes of the invalid sequence; empty: cut off at the end

  // "invalid utf-8 sequence of 1 bytes from index 3" or
  // "incomplete utf-8 byte sequence from index 3".
  std::string to_string() const;
  bool operator==(const Utf8Error&) const = default;
};

[[nodiscard]] std::expected<void, Utf8Error> validate_utf8(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) {
  return validate_utf8(bytes).has_value();
}

// Replaces every invalid sequence by U+FFFD, for texts that must be shown whatever they hold.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quarvel::common
