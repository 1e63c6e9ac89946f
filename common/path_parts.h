#pragma once

// Lexical pieces of a path given as text, with the platform's separators. Trailing separators
// and "." components are skipped, so "a/b/" names "b". Nothing touches the file system.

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

// The two ways of writing paths: POSIX ("/" only) and Windows (drives, UNC shares, "\\" or
// "/"). The pure text rules below take them as an argument so that both are checked wherever
// the project is built.
enum class PathRules { posix, windows };
// The rules of the system this program runs on.
PathRules native_path_rules();

// Absolute under `rules`: POSIX, a leading "/"; Windows, a drive letter with a root separator
// or a UNC path (a drive-relative "D:work" and a rooted "\work" are not absolute).
bool is_absolute_path_text(std::string_view text, PathRules rules);

// A path without the extended-length prefix that Windows puts before long and canonical paths:
// "\\?\UNC\server\share" reads "\\server\share", "\\?\C:\x" reads "C:\x"; any
// other text is returned as it is.
std::string without_extended_prefix(std::string_view text);

}  // namespace quarvel::common
