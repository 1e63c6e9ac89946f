/*
 * Converts bytes to padded Base64 text and back, rejecting input that strays from the form the
 * encoder writes. Both directions rest on one alphabet: encoding indexes it directly, decoding
 * uses an inverse table built from it at compile time. Decoding takes whole groups of four first
 * and the last group apart, and the first fault found discards the output gathered so far.
 */
#include "common/base64.h"

#include <array>

namespace quarvel::common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr unsigned char kPad = '=';

// Inverts kAlphabet, so 'A' gives 0 and '/' gives 63. The bound of 64 leaves out the string's
// closing NUL, and '=' stays kInvalid, which makes padding an error wherever only the table is
// consulted.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kTable = make_table();

Base64Error symbol_error(std::size_t offset, unsigned char b) {
  return {Base64Error::Kind::invalid_symbol, offset, b};
}

}  // namespace

std::string Base64Error::to_string() const {
  switch (kind) {
    case Kind::invalid_symbol:
      return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) +
             ".";
    case Kind::invalid_length:
      return "Invalid input length: " + std::to_string(offset);
    case Kind::invalid_last_symbol:
      return "Invalid last symbol " + std::to_string(symbol) + ", offset " +
             std::to_string(offset) + ".";
    case Kind::invalid_padding:
      return "Invalid padding";
  }
  return "Invalid padding";
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
    // neighbouring bits of n.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits spread over two symbols leave four zero bits at the end: "M" (0x4D) gives 19 and
    // 16, hence "TQ==". The decoder insists on those zeros.
    std::uint32_t n = at(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// The order of the checks decides which fault is reported when a text has several; it is
// part of the answer texts. The last group of up to four symbols is decoded separately because
// only it may carry padding.
std::expected<std::string, Base64Error> base64_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;

  // A lone trailing symbol that is not in the alphabet (typically a line break) is reported as
  // the symbol it is rather than as a bad length.
  if (rem == 1) {
    // Runs before the groups are read, so "TQ==\n" reports symbol 10 at offset 4 and not the '='
    // at offset 2.
    unsigned char last = in[len - 1];
    if (last != kPad && kTable[last] == kInvalid)
      return std::unexpected(symbol_error(len - 1, last));
  }
  std::size_t body = len - rem;
  // Holds back a full last group, since it may be padded: length 8 gives body 4, and length 6
  // gives 4 as well.
  if (rem == 0 && body >= 4) body -= 4;

  std::string out;
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t v = kTable[in[i + k]];
      if (v == kInvalid) return std::unexpected(symbol_error(i + k, in[i + k]));
      n = (n << 6) | v;
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }

  std::size_t morsel_count = 0;
  std::size_t pad_count = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  std::array<std::uint8_t, 4> morsels{};
  for (std::size_t k = 0; body + k < len; ++k) {
    unsigned char b = in[body + k];
    if (b == kPad) {
      // One byte needs two symbols, so '=' in either of the first two places is a stray symbol,
      // not padding.
      if (k < 2) return std::unexpected(symbol_error(body + k, b));
      if (pad_count == 0) first_pad = k;
      ++pad_count;
      continue;
    }
    // Data after padding is blamed on the first '=': "TQ=A" reports offset 2.
    if (pad_count > 0) return std::unexpected(symbol_error(body + first_pad, kPad));
    std::uint8_t v = kTable[b];
    if (v == kInvalid) return std::unexpected(symbol_error(body + k, b));
    last_symbol = b;
    morsels[morsel_count++] = v;
  }
  // Empty text passes and decodes to nothing. Otherwise this catches a lone valid symbol, and the
  // offset then equals the text's length.
  if (len != 0 && morsel_count < 2)
    return std::unexpected(Base64Error{Base64Error::Kind::invalid_length, body + morsel_count, 0});
  // Padding is required: "TQ" fails here, "TQ==" passes.
  if ((pad_count + morsel_count) % 4 != 0)
    return std::unexpected(Base64Error{Base64Error::Kind::invalid_padding, 0, 0});

  std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                    (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  std::size_t tail_bytes = morsel_count * 6 / 8;
  // Covers the bits below the decoded bytes, which must be zero so that each byte string has a
  // single spelling. "TR==" leaves 0x100000 set and is refused at offset 1.
  std::uint32_t unused_mask = ~std::uint32_t{0} >> (tail_bytes * 8);
  if ((n & unused_mask) != 0) {
    return std::unexpected(
        Base64Error{Base64Error::Kind::invalid_last_symbol, body + morsel_count - 1, last_symbol});
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) out += static_cast<char>((n >> (24 - 8 * k)) & 0xFF);
  return out;
}

}  // namespace quarvel::common
