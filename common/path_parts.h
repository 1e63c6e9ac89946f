#pragma once

// Lexical pieces of a path given as text, with the platform's separators. Trailing separators
// and "." components are skipped, so "a/b/" names "b". Nothing touches the file system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::common {

// The last plain component. None for an empty path, a root, or a path ending in "..".
std::optional<std::string> path_file_name(std::string_view path);

// Everything before the last component: "" for a bare name, none for an empty path or a root.
std::optional<std::string> path_parent(std::string_view path);

// Whether `c` separates components: "/" everywhere, and the system's own separator ("\\" on
// Windows).
bool is_separator(char c);

// Appends name after one separator; none is added when dir is empty or already ends in one.
std::string path_join(std::string_view dir, std::string_view name);

// A path from UTF-8 text, and its UTF-8 text. Paths are UTF-8 throughout the project, while the
// narrow constructor and string() of std::filesystem::path use the ANSI code page on Windows.
// Bytes that are no UTF-8 stay as they are where paths are bytes; where paths are UTF-16
// (Windows), which cannot hold them, each invalid sequence becomes U+FFFD.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace quarvel::common
