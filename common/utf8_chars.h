#pragma once

// Walking a text one Unicode character at a time, for code that bounds or rewrites texts by
// characters rather than bytes. Valid UTF-8 is expected; a byte that does not start a complete
// sequence counts as one character of its own, so a walk never reads past the end.

#include <cstddef>
#include <string_view>

namespace quarvel::common {

struct Utf8Char {
  char32_t code_point = 0;  // U+FFFD for a stray byte
  std::size_t length = 1;   // bytes
};

Utf8Char utf8_char_at(std::string_view text, std::size_t pos);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace quarvel::common
