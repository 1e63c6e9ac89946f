#pragma once

// The archive commands of the misc plugin: packing a folder tree, packing a folder's recently
// changed files, and extracting an archive safely. Each answers the path it was given, or one
// error text for the front end.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quarvel::misc {

using ZipAnswer = std::expected<std::string, std::string>;

// The blocking bodies; the commands run them on the blocking pool.
[[nodiscard]] ZipAnswer zip_directory_blocking(const std::string& source_dir,
                                               const std::string& output_zip_path);
[[nodiscard]] ZipAnswer extract_zip_blocking(const std::string& zip_path,
                                             const std::string& dest_dir);
[[nodiscard]] ZipAnswer recent_files_zip_blocking(const std::string& source_dir,
                                                  const std::string& output_path,
                                                  std::uint32_t lookback_days);
// The same, with "now" given: the cutoff and the entries' timestamp are taken from it.
[[nodiscard]] ZipAnswer recent_files_zip_blocking(const std::string& source_dir,
                                                  const std::string& output_path,
                                                  std::uint32_t lookback_days,
                                                  std::chrono::system_clock::time_point now);

// One file to pack: where it is, and its name inside the archive.
struct ZipSource {
  std::filesystem::path full_path;
  std::string entry_name;
};

// Appends every regular file below `folder` to `list`, depth first in listing order, with entry
// names relative to `root`. Links are neither followed nor stored. Stops at the first error.
[[nodiscard]] std::expected<void, std::string> collect_zip_entries(
    const std::filesystem::path& root, const std::filesystem::path& folder,
    std::vector<ZipSource>& list);

// The commands: the blocking body, with a failure of the body itself (an exception) answered
// as "<prefix>: <description>" instead of escaping.
[[nodiscard]] ZipAnswer zip_directory(const std::string& source_dir,
                                      const std::string& output_zip_path);
[[nodiscard]] ZipAnswer extract_zip(const std::string& zip_path, const std::string& dest_dir);
[[nodiscard]] ZipAnswer create_recent_files_zip(const std::string& source_dir,
                                                const std::string& output_path,
                                                std::uint32_t lookback_days);

// The JSON answer of all three commands on success: the path text as a JSON string. A failure
// is answered with the error text itself.
inline nlohmann::json zip_answer_to_json(const std::string& answered_path) {
  return nlohmann::json(answered_path);
}

}  // namespace quarvel::misc
