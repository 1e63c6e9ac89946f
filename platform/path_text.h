#pragma once

// The one conversion between the project's path texts (UTF-8) and std::filesystem::path. The
// narrow constructor and string() of std::filesystem::path use the ANSI code page on Windows,
// so a name such as "café" would be read as other characters there; everything that makes a
// path from text, or text from a path, goes through these two. Where paths are bytes (POSIX),
// bytes that are no UTF-8 stay as they are; where paths are UTF-16 (Windows), which cannot hold
// them, each invalid sequence becomes U+FFFD.

#include <filesystem>
#include <string>
#include <string_view>

namespace quarvel::platform {

[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);
[[nodiscard]] std::string utf8_from_path(const std::filesystem::path& path);

// The form under which the system's file names compare: two path texts name the same entry
// only if their keys are equal. Windows' file systems ignore letter case, so there it is the
// upper-case form by the system's own mapping; elsewhere the text itself. Checks of a path
// against a pattern compare keys, so that a name in another case cannot slip past them.
[[nodiscard]] std::string path_case_key(std::string_view text);

}  // namespace quarvel::platform
