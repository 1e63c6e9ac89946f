#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarvel::common {

// A semantic version: major.minor.patch, an optional pre-release part after "-" and optional
// build metadata after "+". Comparison follows version precedence, so build metadata is ignored
// and a pre-release sorts before its release.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the leading "-"; empty when there is none
  std::string build;  // without the leading "+"; empty when there is none

  // The standard text form, e.g. "0.1.4" or "1.0.0-rc.1+abc".
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  // Equal precedence: build metadata plays no part.
  friend bool operator==(const SemVer& a, const SemVer& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

// Parses the strict form: no leading zeros in numbers, non-empty dot-separated identifiers of
// [0-9A-Za-z-], no surrounding blanks. The error says what is wrong.
[[nodiscard]] std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace quarvel::common
