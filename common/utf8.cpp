/*
 * Walks text one UTF-8 sequence at a time, through a single decoder that returns either a valid
 * sequence's width or an error with its start. Validation stops at the first error and passes it
 * on; the lossy copy writes a replacement and resumes after the bad bytes.
 */
#include "common/utf8.h"

namespace quarvel::common {
namespace {

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Length of the valid sequence starting at i, or the error for it.
[[nodiscard]] std::expected<std::size_t, Utf8Error> next_sequence(std::string_view s,
                                                                  std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char first = at(i);
  if (first < 0x80) return 1;
  auto fail = [&](std::optional<std::size_t> n) { return std::unexpected(Utf8Error{i, n}); };
  std::size_t width = 0;
  // C0 and C1 could only begin overlong forms, and F5 upwards would exceed U+10FFFF, so they fail
  // like stray continuation bytes.
  if (first >= 0xC2 && first <= 0xDF)
    width = 2;
  else if (first >= 0xE0 && first <= 0xEF)
    width = 3;
  else if (first >= 0xF0 && first <= 0xF4)
    width = 4;
  else
    return fail(1);

  if (i + 1 >= s.size()) return fail(std::nullopt);
  const unsigned char second = at(i + 1);
  bool second_ok = false;
  // Four leads narrow the second byte: E0 and F0 to shut out overlong forms, ED surrogates (ED A0
  // 80 would be U+D800), F4 values above U+10FFFF.
  switch (first) {
    case 0xE0:
      second_ok = second >= 0xA0 && second <= 0xBF;
      break;
    case 0xED:
      second_ok = second >= 0x80 && second <= 0x9F;
      break;
    case 0xF0:
      second_ok = second >= 0x90 && second <= 0xBF;
      break;
    case 0xF4:
      second_ok = second >= 0x80 && second <= 0x8F;
      break;
    default:
      second_ok = is_continuation(second);
      break;
  }
  if (!second_ok) return fail(1);
  for (std::size_t k = 2; k < width; ++k) {
    if (i + k >= s.size()) return fail(std::nullopt);
    // The k bytes before this one were good: E2 82 41 fails with length 2, and 41 is then read
    // afresh as a letter.
    if (!is_continuation(at(i + k))) return fail(k);
  }
  return width;
}

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto n = next_sequence(bytes, i);
    if (!n) return std::unexpected(n.error());
    i += *n;
  }
  return {};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto n = next_sequence(bytes, i);
    if (n) {
      out.append(bytes.substr(i, *n));
      i += *n;
    } else {
      out += "\xEF\xBF\xBD";
      // No length means the text ended mid-sequence, so the whole remainder becomes one U+FFFD.
      i += n.error().error_len.value_or(bytes.size() - i);
    }
  }
  return out;
}

}  // namespace quarvel::common
