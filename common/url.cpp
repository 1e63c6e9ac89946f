// The URL parser in one file, and long for a reason: it is one state machine whose states share
// the percent-encode sets, the host parsers (IPv4, IPv6, domains with Punycode) and the path
// rules, each used by only this machine. Split across files, every piece would have to become a
// declared interface that nothing else should call.

#include "common/url.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"

namespace quarvel::common {
namespace {

// Bytes are read as unsigned values from 0 to 255, so -1 cannot be mistaken for one of them.
constexpr int kEof = -1;

// These tests take an int so that kEof can be passed straight in; it lies outside the ranges and
// gives false.
bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// The caller must have checked is_hex first. Setting bit 0x20 folds upper case to lower: 'B'
// (0x42) becomes 'b' (0x62), which gives 11.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The match is exact, so the scheme must already be lower case; the state machine lowers it while
// collecting it. An empty scheme, as before the colon is reached, is not special.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Percent-encode sets. Every byte above 0x7E belongs to all of them, so encoding byte by byte
// gives the same result as encoding the UTF-8 of each code point.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component };

// The sets from query to component grow by adding to the one before, so the early returns must
// stay in this order. The fragment set stands apart: it has the backtick, which query lacks, and
// leaves out the hash sign.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::c0_control) return false;
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == EncodeSet::fragment) return fragment;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::query) return query;
  if (set == EncodeSet::special_query) return query || c == '\'';
  const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::path) return path;
  const bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                        (c >= '[' && c <= '^') || c == '|';
  if (set == EncodeSet::userinfo) return userinfo;
  return userinfo || c == '$' || c == '%' || c == '&' || c == '+' || c == ',';
}

// The percent sign is in no set but component, so an escape already present in a URL is copied and
// not encoded twice. That is what lets a serialized URL parse back to itself. A byte in the set
// gives two upper-case digits: 0xE9 becomes %E9.
void append_encoded(std::string& out, char ch, EncodeSet set) {
  const auto c = static_cast<unsigned char>(ch);
  if (!in_set(c, set)) {
    out += ch;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it stands. The output is not
    // scanned again, so %2541 gives %41 and not A.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The percent sign is missing here on purpose of the opaque host path, which keeps escapes; the
// domain check below adds it, since a domain has been decoded by then.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// --- IPv6 ---------------------------------------------------------------------------------

[[nodiscard]] std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(
    std::string_view in) {
  // Pieces are stored from the left, and compress holds the index just after a "::", or -1 if
  // there was none. The "::" takes up one piece itself, and a second one is refused. The array
  // starts as zeros, so the gap needs no filling once the pieces after it are moved to the end.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };
  const std::string bad = "invalid IPv6 address";
  if (c(p) == ':') {
    // A leading colon is accepted only as half of "::", so [:1] is refused.
    if (c(p + 1) != ':') return std::unexpected(bad);
    p += 2;
    compress = ++piece;
  }
  while (c(p) != kEof) {
    if (piece == 8) return std::unexpected(bad);
    if (c(p) == ':') {
      if (compress != -1) return std::unexpected(bad);
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // At most four digits are taken. A fifth is then neither a dot, a colon nor the end, and the
    // check further down refuses it.
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + hex_value(c(p));
      ++p;
      ++length;
    }
    // A dot shows that the digits just read were decimal and began an embedded IPv4 address, so
    // the pointer goes back to read them again. The address fills two pieces, so it may start at
    // index 6 at the latest.
    if (c(p) == '.') {
      if (length == 0) return std::unexpected(bad);
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::unexpected(bad);
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::unexpected(bad);
          }
        }
        if (!is_digit(c(p))) return std::unexpected(bad);
        while (is_digit(c(p))) {
          const int number = c(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A second digit after a leading zero is refused here, unlike in a plain IPv4 host,
            // where it would mean octal.
            return std::unexpected(bad);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::unexpected(bad);
          ++p;
        }
        // Two numbers share one piece: 127 and then 0 give 127 * 256 + 0 = 0x7f00. The index moves
        // on only after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::unexpected(bad);
      break;
    }
    if (c(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" is refused. For "1::" the second
      // colon is still there and is handled at the top of the loop.
      if (c(p) == kEof) return std::unexpected(bad);
    } else if (c(p) != kEof) {
      return std::unexpected(bad);
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end, last one first. For 1::2, compress is 2 and piece is
    // 3, so there is one swap: address[2] goes to address[7], and zeros are left between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::unexpected(bad);
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Since best_len starts at 1, a lone zero piece is not shortened, and the strict comparison
    // keeps the first of two equal runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = (j == i) ? i + 1 : j;
  }
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // A piece before the run has already written its own colon, so one more completes the "::".
      // Only a run at the very start needs both.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    std::uint16_t v = a[i];
    // Digits come out lowest first and are put in front. The do loop runs at least once, so a zero
    // piece outside the shortened run prints as 0.
    do {
      h.insert(h.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += h;
    if (i != 7) out += ':';
  }
  return out;
}

// --- IPv4 ---------------------------------------------------------------------------------

// Anything at or above this no longer fits an address, so bigger values need not stay exact.
constexpr std::uint64_t kTooBig = std::uint64_t{1} << 40;

// A prefix of 0x means hex and a leading 0 means octal, so 0177 is 127 and 09 is no number at all.
// A bare "0x" has no digits left after the prefix and counts as zero, while a single "0" is read
// as decimal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(ch)) return std::nullopt;
      d = hex_value(ch);
    } else {
      if (!is_digit(ch) || ch - '0' >= radix) return std::nullopt;
      d = ch - '0';
    }
    // Clamping at each step keeps the product within 64 bits however long the input is, and a
    // clamped value still fails the later range checks.
    value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d),
                     kTooBig);
  }
  return value;
}

// Decides whether a host must be an IPv4 address, ignoring one trailing dot. If it says yes and
// parse_ipv4 then fails, the host is refused and not treated as a domain.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // All digits is enough even when they do not form a number: 09 is bad octal, yet it still
  // commits the host to IPv4.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

[[nodiscard]] std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  const std::string bad = "invalid IPv4 address";
  if (parts.size() > 4) return std::unexpected(bad);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(bad);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(bad);
  const std::size_t n = numbers.size();
  // The last number fills whatever bytes the others leave. With n = 2 the limit is 1 << 24, with n
  // = 4 it is 256, and with n = 1 it is 1 << 32, which is why the shift is done in 64 bits.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return std::unexpected(bad);
  std::uint64_t ipv4 = numbers.back();
  // For 127.1 this adds 127 << 24 to 1, giving 127.0.0.1.
  for (std::size_t i = 0; i + 1 < n; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// --- Domains ------------------------------------------------------------------------------

std::vector<char32_t> decode_utf8(std::string_view s) {
  // The input must be valid UTF-8, because the continuation bytes are read without a bounds check.
  // domain_to_ascii validates the whole domain first, and splitting at dots cannot cut a sequence,
  // since a dot is never part of one.
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// RFC 3492 encoder for one label of code points.
std::optional<std::string> punycode(const std::vector<char32_t>& input) {
  // ASCII characters are copied first, then a hyphen if there were any, then one variable-length
  // number for each other character. That number, delta, encodes both how far the code point rises
  // and where it is inserted. For bücher this gives "bcher-" and then "kva".
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto adapt = [&](std::uint32_t delta, std::uint32_t numpoints, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / numpoints;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  std::string out;
  for (char32_t c : input)
    if (c < 0x80) out += static_cast<char>(c);
  const std::uint32_t b = static_cast<std::uint32_t>(out.size());
  std::uint32_t h = b;
  if (b > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  const auto total = static_cast<std::uint32_t>(input.size());
  while (h < total) {
    // Finds the smallest code point not yet written. There is one as long as h, the count of
    // characters handled, is below the total.
    std::uint32_t m = 0xFFFFFFFF;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    // Refuses the label if the next addition would overflow 32 bits. In bücher, n rises from 0x80
    // to 0xFC with h = 5, so delta grows by 124 * 6 = 744.
    if ((m - n) > (0xFFFFFFFF - delta) / (h + 1)) return std::nullopt;
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      // Each smaller character passed is one more possible insertion point. The b before the ü
      // takes delta from 744 to 745; a wrap to zero would be an overflow.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = base;; k += base) {
          // The test against bias comes first so that k - bias cannot go below zero. With delta
          // 745 and bias 72 the digits are 10, 21 and 0, which are the letters k, v and a.
          const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
          if (q < t) break;
          out += digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        out += digit(q);
        // The last argument is true only for the first character inserted, whose delta is usually
        // large and is damped more strongly.
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// ASCII labels are lower-cased; labels with other characters are Punycode-encoded as given.
// Full Unicode case mapping and normalisation are not done: the project's URLs are ASCII.
[[nodiscard]] std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  // The whole URL was checked before, but this text has since been percent-decoded, and an escape
  // such as %FF can bring in bad bytes.
  if (!is_valid_utf8(domain)) return std::unexpected(std::string("invalid domain: not UTF-8"));
  std::string out;
  for (auto label : split_on_dots(domain)) {
    const bool ascii = std::all_of(label.begin(), label.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string piece;
    if (ascii) {
      for (char c : label) piece += to_lower(c);
    } else {
      auto cps = decode_utf8(label);
      // ASCII letters inside a mixed label are still lowered, while the other code points keep
      // their case.
      for (auto& cp : cps)
        if (cp < 0x80) cp = static_cast<unsigned char>(to_lower(static_cast<char>(cp)));
      auto encoded = punycode(cps);
      if (!encoded) return std::unexpected(std::string("invalid domain"));
      piece = "xn--" + *encoded;
    }
    out += piece;
    out += '.';
  }
  // Each label adds a dot, so exactly one is surplus. There is at least one label, even for empty
  // text, and a trailing dot in the input survives: "a." gives the labels "a" and "", and ends as
  // "a." again.
  out.pop_back();
  return out;
}

struct ParsedHost {
  // Holds the serialized form, so an IPv6 address has its brackets and an IPv4 address is four
  // decimal numbers.
  std::string text;
  HostKind kind;
};

[[nodiscard]] std::expected<ParsedHost, std::string> parse_host(std::string_view input,
                                                                bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, so the input has at least two characters when the brackets are
    // cut off.
    if (input.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(v6.error());
    return ParsedHost{"[" + serialize_ipv6(*v6) + "]", HostKind::ipv6};
  }
  if (is_opaque) {
    std::string out;
    for (char ch : input) {
      if (is_forbidden_host(static_cast<unsigned char>(ch)))
        return std::unexpected(std::string("invalid host character"));
      append_encoded(out, ch, EncodeSet::c0_control);
    }
    return ParsedHost{out, out.empty() ? HostKind::empty : HostKind::opaque};
  }
  // Decoding comes before the forbidden-character check, so an escaped slash or space is caught
  // like a raw one. It also precedes lower-casing: ex%41mple.com becomes example.com.
  const std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  if (ascii->empty()) return std::unexpected(std::string("empty host"));
  for (char ch : *ascii)
    if (is_forbidden_domain(static_cast<unsigned char>(ch)))
      return std::unexpected(std::string("invalid domain character"));
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    return ParsedHost{*v4, HostKind::ipv4};
  }
  return ParsedHost{*ascii, HostKind::domain};
}

// --- Paths --------------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s, bool normalized_only) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// Paths are not percent-decoded, so the escaped spellings of a dot have to be recognised as they
// stand.
bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string lower;
  for (char c : s) lower += to_lower(c);
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// After the scheme, a special URL skips slashes and enters authority, a non-special one does so
// only after "//", and file has states of its own. The authority state takes the user info, then
// rewinds so that host and port read the rest again. Path, query and fragment follow in that
// order, and each may be absent for a non-special URL.
enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Spaces go only at the ends, while tabs and line breaks go everywhere. A line break inside a host
// therefore joins the two halves, and an inner space is left for the state machine to judge.
std::string preprocess(std::string_view input) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

}  // namespace

// The file scheme is special but has no default port, so it gives an empty result like an unknown
// scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return is_special_scheme(scheme);
}

std::string Url::hostname() const {
  if (!host) return {};
  // Relies on parse_host having stored the brackets for this kind of host; a Url filled in by hand
  // must keep to that.
  if (host_kind == HostKind::ipv6) return host->substr(1, host->size() - 2);
  return *host;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port ? port : default_port(scheme);
}

std::string Url::path_and_query() const {
  std::string out = path.empty() ? std::string("/") : path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without "/." the path's empty first segment would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Walks the cleaned input once with a state machine. States that only decide where to go next step
// the pointer back, so that the next state sees the same character. Errors return at once, and no
// partly filled Url is handed out.
std::expected<Url, std::string> parse_url(std::string_view raw) {
  if (!is_valid_utf8(raw)) return std::unexpected(std::string("URL is not valid UTF-8"));
  const std::string in = preprocess(raw);
  const std::size_t size = in.size();
  auto at = [&](std::size_t i) -> int {
    return i < size ? static_cast<unsigned char>(in[i]) : kEof;
  };
  auto fail = [](const char* why) { return std::unexpected(std::string(why)); };

  Url url;
  // Path segments stay separate until the end so that ".." can remove the last one; they are
  // joined after the loop.
  std::vector<std::string> segments;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  State state = State::scheme_start;
  // The pointer runs one past the end to feed the end-of-input code point; "pointer - 1"
  // moves are expressed by decrementing before the loop's increment.
  for (std::size_t p = 0;; ++p) {
    const int c = at(p);
    // Worked out anew at each step because the scheme becomes known only when its colon is
    // reached.
    const bool special = is_special_scheme(url.scheme);
    // The host and port of an authority run up to its path, query or fragment.
    const bool authority_ends =
        c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += to_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          return fail("relative URL without a base");
        }
        break;
      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          // Must come before the general test, as file is a special scheme too but needs its own
          // states.
          if (url.scheme == "file") {
            state = State::file;
          } else if (is_special_scheme(url.scheme)) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            // Consumes the first slash, so the next state looks at the second one to choose
            // between an authority and a path.
            ++p;
          } else {
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          return fail("relative URL without a base");
        }
        break;
      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          // Undoes the loop's increment, so the same character is read again. The slashes are
          // optional here: https:example.com/x goes on with the e as the start of the authority.
          --p;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;
      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::authority:
        if (c == '@') {
          // Another at sign shows that the previous one belonged to the user info. For a@b@h the
          // buffer "b" becomes "%40b", and its percent sign is not encoded again, so the user name
          // ends as a%40b.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first colon separates name and password; later ones are encoded, so u:p:q
            // gives the password p%3Aq. The flag lasts across several at signs.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, ch,
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (authority_ends) {
          if (at_sign_seen && buffer.empty()) return fail("empty host");
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::host:
        // Inside brackets a colon belongs to an IPv6 address and does not start the port.
        if ((c == ':' && !inside_brackets) || authority_ends) {
          const bool port_follows = c == ':';
          // Only a special URL needs a host when no port follows.
          if (buffer.empty() && (port_follows || special)) return fail("empty host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host = host->text;
          url.host_kind = host->kind;
          buffer.clear();
          if (port_follows) {
            state = State::port;
          } else {
            state = State::path_start;
            --p;
          }
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (authority_ends) {
          // A colon with no digits after it is accepted and leaves the port unset.
          if (!buffer.empty()) {
            // The cap of 100000 prevents overflow on long digit strings and is still above 65535,
            // so such a port is refused.
            unsigned long value = 0;
            for (char d : buffer)
              value = std::min(value * 10 + static_cast<unsigned long>(d - '0'), 100000UL);
            if (value > 65535) return fail("invalid port number");
            const auto port = static_cast<std::uint16_t>(value);
            // A scheme without a default gives an empty optional, which equals no port, so its
            // port is kept.
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = port;
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return fail("invalid port number");
        }
        break;
      case State::file:
        // The host is set to an empty string and not left unset, so href() still writes the two
        // slashes.
        url.host = "";
        url.host_kind = HostKind::empty;
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer, false)) {
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            url.host_kind = HostKind::empty;
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            if (host->text == "localhost") {
              url.host = "";
              url.host_kind = HostKind::empty;
            } else {
              url.host = host->text;
              url.host_kind = host->kind;
            }
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;
      case State::path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            // For a file URL a lone drive letter is not removed. With C: and x stored, the first
            // ".." removes x, the second removes nothing, and y then gives /C:/y.
            if (!segments.empty() && !(url.scheme == "file" && segments.size() == 1 &&
                                       is_windows_drive_letter(segments[0], true)))
              segments.pop_back();
            // A dot segment that ends the path leaves an empty segment behind to keep the trailing
            // slash: /a/b/.. gives /a/.
            if (!slash) segments.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) segments.emplace_back();
          } else {
            // Only the first segment can be a drive, so a later "C|" is left to the usual
            // encoding.
            if (url.scheme == "file" && segments.empty() && is_windows_drive_letter(buffer, false))
              buffer[1] = ':';
            segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<char>(c), EncodeSet::path);
        }
        break;
      }
      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c == ' ') {
          const int next = at(p + 1);
          // Only a space right before the query or fragment is encoded: "a b ?q" becomes "a
          // b%20?q". Spaces at the very end were already trimmed.
          url.path += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url.path, static_cast<char>(c), EncodeSet::c0_control);
        }
        break;
      case State::query:
        // The query ends only at a hash sign or the end of input, so further question marks stay
        // in it. A single quote becomes %27 for special schemes and is kept for others.
        if (c == '#' || c == kEof) {
          for (char ch : buffer)
            append_encoded(*url.query, ch, special ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<char>(c), EncodeSet::fragment);
        break;
    }
    // A state that stepped back has p below size here, so the loop goes on and the next state gets
    // its own look at the end of input.
    if (c == kEof && p >= size) break;
  }

  if (!url.opaque_path) {
    url.path.clear();
    // Each segment brings its leading slash, so a last empty segment gives a trailing slash and no
    // segments give an empty path.
    for (const auto& s : segments) url.path += "/" + s;
  }
  return url;
}

std::expected<std::vector<FormPair>, std::string> parse_form_urlencoded(std::string_view input) {
  std::vector<FormPair> pairs;
  // Counts stored pairs and not skipped empty pieces, so the message for "a=1&&b=%FF" names pair
  // 2.
  std::size_t index = 0;
  while (!input.empty()) {
    const auto amp = input.find('&');
    std::string_view piece = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    auto decode = [](std::string_view part) {
      std::string spaced(part);
      // Plus signs are replaced before decoding; the other order would also turn the plus from %2B
      // into a space.
      for (char& c : spaced)
        if (c == '+') c = ' ';
      return percent_decode(spaced);
    };
    // Only the first equals sign splits, so x=a=b has the value "a=b". Without one, the whole
    // piece is the name.
    FormPair pair{decode(piece.substr(0, eq)),
                  eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1))};
    if (!is_valid_utf8(pair.name) || !is_valid_utf8(pair.value))
      return std::unexpected("pair " + std::to_string(index + 1) +
                             " of the form data is not valid UTF-8 once decoded");
    pairs.push_back(std::move(pair));
    ++index;
  }
  return pairs;
}

// The percent sign is encoded as well, so text that already looks like an escape comes back
// unchanged after one decoding.
std::string percent_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) append_encoded(out, ch, EncodeSet::component);
  return out;
}

// A URL that parses is serialized again without its user info, query and fragment, so its spelling
// may change. Other text is cut by its separators and otherwise left as it was written.
std::string url_for_log(std::string_view input) {
  if (auto url = parse_url(input)) {
    url->username.clear();
    url->password.clear();
    url->query.reset();
    url->fragment.reset();
    return url->href();
  }
  std::string_view text = input.substr(0, input.find_first_of("?#"));
  std::string out(text);
  if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    auto authority = scheme_end + 3;
    auto path = text.find('/', authority);
    auto at = text.substr(0, path).rfind('@');
    if (at != std::string_view::npos && at >= authority)
      out = std::string(text.substr(0, authority)) + std::string(text.substr(at + 1));
  }
  return out;
}

}  // namespace quarvel::common
