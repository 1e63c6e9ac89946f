/*
 * Parses, prints and orders version texts. Parsing cuts from the end inwards: build metadata at
 * the first "+", then the pre-release at the first "-" of what remains, and last the three numbers
 * between dots. Each piece is checked once it is cut off, and the first fault ends the parse with
 * its message. Comparison relies on those checks, above all on numeric identifiers without leading
 * zeros.
 */
#include "common/semver.h"

#include <charconv>
#include <vector>

#include "common/text.h"

namespace quarvel::common {
namespace {

bool all_digits(std::string_view s) {
  // Without this, the loop below would let an empty text pass as a number.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

[[nodiscard]] std::expected<std::uint64_t, std::string> parse_number(std::string_view part,
                                                                     std::string_view what) {
  if (!all_digits(part)) return std::unexpected(std::string(what) + " is not a number");
  if (part.size() > 1 && part[0] == '0')
    return std::unexpected(std::string(what) + " has a leading zero");
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // The digits are already checked, so what fails here is a value above the 64-bit range, such as
  // 18446744073709551616.
  if (ec != std::errc() || ptr != part.data() + part.size())
    return std::unexpected(std::string(what) + " is too large");
  return v;
}

[[nodiscard]] std::expected<void, std::string> check_identifiers(std::string_view s,
                                                                 bool numeric_rule,
                                                                 std::string_view what) {
  for (auto id : split_on_dots(s)) {
    if (id.empty()) return std::unexpected(std::string(what) + " has an empty identifier");
    for (char c : id)
      if (!ident_char(c)) return std::unexpected(std::string(what) + " has an invalid character");
    // Holds for wholly numeric identifiers only: "01" is refused, while "0" and "01a" pass. Build
    // metadata skips the rule.
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0')
      return std::unexpected(std::string(what) + " has a numeric identifier with a leading zero");
  }
  return {};
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  // A version without pre-release ranks above one with it.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();
  auto xs = split_on_dots(a), ys = split_on_dots(b);
  for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    bool xn = all_digits(xs[i]), yn = all_digits(ys[i]);
    if (xn && yn) {
      // Numeric identifiers have no leading zeros, so the longer one is larger.
      if (auto c = xs[i].size() <=> ys[i].size(); c != 0) return c;
      // With equal lengths, text order is numeric order: "10" against "11" is settled here, "9"
      // against "11" by length above.
      if (auto c = xs[i].compare(ys[i]) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters or "-", so 1.0.0-1 comes before
      // 1.0.0-alpha.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = xs[i].compare(ys[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: "rc" comes before "rc.1".
  return xs.size() <=> ys.size();
}

}  // namespace

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return compare_pre(a.pre, b.pre);
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Cut off before the search for "-", because build metadata may contain one: "1.0.0+a-b" has no
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (auto ok = check_identifiers(v.build, false, "build metadata"); !ok)
      return std::unexpected(ok.error());
  }
  // Only the first "-" separates; later ones belong to the pre-release, so "1.0.0-a-b" yields
  // "a-b".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (auto ok = check_identifiers(v.pre, true, "pre-release"); !ok)
      return std::unexpected(ok.error());
  }
  auto parts = split_on_dots(core);
  if (parts.size() != 3)
    return std::unexpected("expected major.minor.patch, got \"" + std::string(text) + "\"");
  // Same order as the parts and the names, so one index ties each number to its field and its
  // error text.
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major version", "minor version", "patch version"};
  for (int i = 0; i < 3; ++i) {
    auto n = parse_number(parts[i], names[i]);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  return v;
}

}  // namespace quarvel::common
