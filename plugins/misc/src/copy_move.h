#pragma once

// Copying a file into a folder, and moving files and folders, across file systems included.

#include <expected>
#include <string>
#include <system_error>

namespace quarvel::misc {

// Answers the path of the new copy.
[[nodiscard]] std::expected<std::string, std::string> copy_file(const std::string& src,
                                                                const std::string& dest_dir);

// Replaces whatever is at dest. What was at dest is only let go once the moved content is in
// place, so a failed move loses nothing.
[[nodiscard]] std::expected<void, std::string> move_path(const std::string& src,
                                                         const std::string& dest);

// Copies a folder tree into target, creating it; links are followed, a link that leads back
// into a folder being copied fails with ELOOP instead of recursing forever.
std::error_code copy_dir_recursive(const std::string& src, const std::string& target);

// A path between double quotes with backslashes, quotes, tab, CR and LF escaped, other
// unprintable characters and combining marks as \u{hex}, and bytes that are not UTF-8 as \xNN.
std::string quoted_path(const std::string& path);

}  // namespace quarvel::misc
