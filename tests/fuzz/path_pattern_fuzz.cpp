// The scope path patterns: globs with "/" as separator and without one, and path matching with
// its resolution of "." and "..". The first line of the input is the pattern, the rest the
// path. Short inputs are checked against a plain backtracking matcher written from the rules
// in app/context/pattern.h, so the table-driven matcher cannot drift from them unnoticed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/pattern.h"
#include "platform/path_text.h"

namespace {

class Reference {
 public:
  Reference(std::string_view pattern, std::string_view text, char separator)
      : p_(pattern),
        t_(text),
        sep_(separator),
        memo_((pattern.size() + 1) * (text.size() + 1), kUnknown) {}

  bool matches() { return at(0, 0); }

 private:
  static constexpr signed char kUnknown = -1;

  bool is_sep(char c) const { return sep_ != '\0' && c == sep_; }

  bool at(std::size_t i, std::size_t j) {
    signed char& known = memo_[i * (t_.size() + 1) + j];
    if (known == kUnknown) known = compute(i, j) ? 1 : 0;
    return known == 1;
  }

  bool compute(std::size_t i, std::size_t j) {
    if (i == p_.size()) return j == t_.size();
    const char c = p_[i];
    if (c == '*' && i + 1 < p_.size() && p_[i + 1] == '*') {
      const bool segment_start = i == 0 || is_sep(p_[i - 1]);
      if (segment_start && i + 2 < p_.size() && is_sep(p_[i + 2])) {
        // "**/": nothing, or any run that ends with a separator.
        if (at(i + 3, j)) return true;
        for (std::size_t k = j; k < t_.size(); ++k)
          if (is_sep(t_[k]) && at(i + 3, k + 1)) return true;
        return false;
      }
      std::size_t next = i + 2;
      while (next < p_.size() && p_[next] == '*') ++next;
      for (std::size_t k = j; k <= t_.size(); ++k)
        if (at(next, k)) return true;
      return false;
    }
    if (c == '*') {
      for (std::size_t k = j;; ++k) {
        if (at(i + 1, k)) return true;
        if (k == t_.size() || is_sep(t_[k])) return false;
      }
    }
    if (c == '?') return j < t_.size() && !is_sep(t_[j]) && at(i + 1, j + 1);
    return j < t_.size() && t_[j] == c && at(i + 1, j + 1);
  }

  std::string_view p_;
  std::string_view t_;
  char sep_;
  std::vector<signed char> memo_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const auto pattern = input.substr(0, newline);
  const auto path = input.substr(newline + 1);
  using quarvel::context::Glob;
  using quarvel::context::path_matches;

  for (const char separator : {'/', '\0'}) {
    const bool fast = Glob(pattern, separator).matches(path);
    if (pattern.size() <= 64 && path.size() <= 256 &&
        Reference(pattern, path, separator).matches() != fast)
      std::abort();
  }

  // A path is judged by its resolved form: resolving it again changes nothing.
  const bool matched = path_matches(pattern, path);
  if (!path.empty() && path.find('\0') == std::string_view::npos) {
    const std::string normal =
        quarvel::platform::path_from_utf8(path).lexically_normal().generic_string();
    if (!normal.empty() && path_matches(pattern, normal) != matched) std::abort();
  }
  return 0;
}
