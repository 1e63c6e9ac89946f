/*
 * Takes path texts apart and joins them by their form alone. The file-name and parent lookups
 * share one split, which lists the elements of a path with its root first and drops trailing empty
 * and "." ones; both give no answer when nothing is left beyond the root. The absolute-path and
 * prefix rules work on the plain text instead, so Windows forms read the same on any system.
 */
#include "common/path_parts.h"

#include <filesystem>
#include <vector>

#include "platform/path_text.h"

namespace quarvel::common {
namespace {

namespace fs = std::filesystem;

struct Split {
  std::vector<fs::path> elements;  // trailing "" and "." removed
  // Number of leading elements that form the root: 1 for "/a", 2 for "C:\a" on Windows (drive and
  // root directory).
  std::size_t root_count = 0;
};

Split split(std::string_view text) {
  fs::path p = platform::path_from_utf8(text);
  Split s;
  for (const auto& e : p) s.elements.push_back(e);
  s.root_count = (p.has_root_name() ? 1 : 0) + (p.has_root_directory() ? 1 : 0);
  // Stopping at root_count keeps the root itself in the list.
  while (s.elements.size() > s.root_count &&
         (s.elements.back().empty() || s.elements.back() == ".")) {
    s.elements.pop_back();
  }
  return s;
}

}  // namespace

std::optional<std::string> path_file_name(std::string_view path) {
  Split s = split(path);
  if (s.elements.size() <= s.root_count) return std::nullopt;
  if (s.elements.back() == "..") return std::nullopt;
  return platform::utf8_from_path(s.elements.back());
}

std::optional<std::string> path_parent(std::string_view path) {
  Split s = split(path);
  if (s.elements.size() <= s.root_count) return std::nullopt;
  fs::path parent;
  // Joins all but the last element: "a/b/" gives "a", and a bare name skips the loop and gives "".
  for (std::size_t i = 0; i + 1 < s.elements.size(); ++i) parent /= s.elements[i];
  return platform::utf8_from_path(parent);
}

bool is_separator(char c) {
  return c == '/' || c == static_cast<char>(fs::path::preferred_separator);
}

std::string path_join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !is_separator(out.back()))
    out += static_cast<char>(fs::path::preferred_separator);
  out += name;
  return out;
}

PathRules native_path_rules() {
  return fs::path::preferred_separator == '\\' ? PathRules::windows : PathRules::posix;
}

bool is_absolute_path_text(std::string_view text, PathRules rules) {
  if (rules == PathRules::posix) return text.starts_with('/');
  // Unlike is_separator, this takes both characters on any system, as the Windows rules need.
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  // A drive letter and a root separator: C:\work. "D:work" is relative to a drive's current
  // folder and "\work" to the current drive; neither is absolute.
  if (text.size() >= 3 &&
      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
      text[1] == ':' && separator(text[2]))
    return true;
  // A UNC path: \\server\share\..., including the \\?\ and \\.\ device forms.
  return text.size() >= 3 && separator(text[0]) && separator(text[1]) && !separator(text[2]);
}

std::string without_extended_prefix(std::string_view text) {
  constexpr std::string_view unc = R"(\\?\UNC\)";
  constexpr std::string_view extended = R"(\\?\)";
  // Tested before the shorter prefix, which this text also starts with; the other branch would
  // leave "UNC\server\share".
  if (text.starts_with(unc)) return R"(\\)" + std::string(text.substr(unc.size()));
  if (text.starts_with(extended)) return std::string(text.substr(extended.size()));
  return std::string(text);
}

}  // namespace quarvel::common
