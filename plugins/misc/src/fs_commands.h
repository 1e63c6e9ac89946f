#pragma once

// Inspecting and changing the file system for the front end, and handing paths to the desktop.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/io_error.h"
#include "platform/opener.h"

namespace quarvel::misc {

// A JSON text may hold a NUL character, which no file name can: the system would only see the
// part before it and act on another entry. Such a path is refused with this error instead.
std::optional<common::IoError> nul_in_path(std::string_view path);

[[nodiscard]] std::expected<std::vector<std::string>, std::string> list_dir(
    const std::string& path);
bool path_exists(const std::string& path);
// "missing", "file" or "directory"; links are followed.
[[nodiscard]] std::expected<std::string, std::string> get_path_kind(const std::string& path);
[[nodiscard]] std::expected<std::uint64_t, std::string> get_file_size(const std::string& path);
[[nodiscard]] std::expected<void, std::string> ensure_dir(const std::string& path);
// A link is removed as a link. Success means the path no longer exists.
[[nodiscard]] std::expected<void, std::string> remove_path(const std::string& path);
[[nodiscard]] std::expected<void, std::string> open_path(
    const std::string& path, std::optional<bool> create,
    const platform::Opener& opener = platform::native_opener());
[[nodiscard]] std::expected<void, std::string> reveal_in_dir(
    const std::string& path, const platform::Opener& opener = platform::native_opener());
[[nodiscard]] std::expected<std::string, std::string> get_home_dir();

// Removes an entry without following links: a folder with everything in it, anything else as
// itself. Folders without write or search permission for their owner are opened up first, so
// read-only content goes too.
std::error_code remove_tree(const std::string& path);

}  // namespace quarvel::misc
