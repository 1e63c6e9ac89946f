/*
 * Decodes text character by character and uses that walk to trim white space at both ends.
 * Whatever fails to decode counts as one byte, so each step advances and the loops end on
 * malformed text too.
 */
#include "common/utf8_chars.h"

#include <cstdint>

namespace quarvel::common {

// The lead byte is read without a bounds check, so pos must be below text.size().
Utf8Char utf8_char_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t n = 0;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    cp = lead & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (pos + n > text.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return {cp, n};
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char ch = utf8_char_at(text, begin);
    if (!is_unicode_white_space(ch.code_point)) break;
    begin += ch.length;
  }
  // Walk forward to find where the last other character ends: UTF-8 is decoded front to back.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const Utf8Char ch = utf8_char_at(text, pos);
    pos += ch.length;
    // Inner blanks are kept once a later character moves end past them; all-blank text leaves end
    // at begin, giving an empty view.
    if (!is_unicode_white_space(ch.code_point)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quarvel::common
