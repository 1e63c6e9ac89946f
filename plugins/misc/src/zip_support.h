#pragma once

// What packing and extracting share: path checks and texts, the commands' log records, and
// creating a folder with its ancestors.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quarvel::misc::zip_support {

// Files are copied in and out of archives in pieces of this size.
inline constexpr std::size_t kCopyChunk = 1u << 20;

// The system reads a path only up to a NUL, so such a name would act on another file.
bool has_nul(std::string_view path);
// The error text of a path with a NUL in it.
std::string nul_text(std::string_view path);

// A path as the answers and log records show it: UTF-8, invalid sequences replaced.
std::string text_of(const std::filesystem::path& path);
std::string error_text(const std::error_code& code);

void log_info(const std::string& message);
void log_warn(const std::string& message);

bool is_folder(const std::filesystem::path& path);
// Creates a folder and its missing ancestors; answers the error of the step that failed, so a
// file in the way reads "File exists" rather than a guess at the cause.
std::error_code create_dir_all(const std::filesystem::path& path);

}  // namespace quarvel::misc::zip_support
