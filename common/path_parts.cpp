#include "common/path_parts.h"

#include <system_error>
#include <vector>

#include "common/utf8.h"

namespace quarvel::common {
namespace {

namespace fs = std::filesystem;

struct Split {
  std::vector<fs::path> elements;  // trailing "" and "." removed
  std::size_t root_count = 0;
};

Split split(std::string_view text) {
  fs::path p = path_from_utf8(text);
  Split s;
  for (const auto& e : p) s.elements.push_back(e);
  s.root_count = (p.has_root_name() ? 1 : 0) + (p.has_root_directory() ? 1 : 0);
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
  return path_to_utf8(s.elements.back());
}

std::optional<std::string> path_parent(std::string_view path) {
  Split s = split(path);
  if (s.elements.size() <= s.root_count) return std::nullopt;
  fs::path parent;
  for (std::size_t i = 0; i + 1 < s.elements.size(); ++i) parent /= s.elements[i];
  return path_to_utf8(parent);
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

fs::path path_from_utf8(std::string_view text) {
  try {
    return fs::path(std::u8string(text.begin(), text.end()));
  } catch (const std::system_error&) {
    const std::string valid = utf8_lossy(text);
    return fs::path(std::u8string(valid.begin(), valid.end()));
  }
}

std::string path_to_utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace quarvel::common
