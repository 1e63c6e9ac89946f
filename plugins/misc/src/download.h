#pragma once

// download_file: one HTTP GET streamed into a temporary file beside the target, moved into
// place when the body is complete, with progress messages on the caller's channel.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/json.h"

namespace quarvel::misc {

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // 0 when the size is not known
  std::int32_t progress = 0;
  bool operator==(const DownloadProgress&) const = default;
};
shell::Json to_json(const DownloadProgress& progress);

// The whole-number percentage of a known size, never above 100; -1 for an unknown size.
std::int32_t download_percentage(std::uint64_t downloaded, std::uint64_t total);

// A Content-Length value as a size: visible ASCII only, a decimal u64 with an optional "+".
// 0 for anything else.
std::uint64_t parse_content_length(std::string_view value);

struct DownloadLimits {
  // A transfer that receives nothing for this long ends with an error.
  std::chrono::milliseconds stall{60'000};
  int max_redirects = 10;
};

using ProgressSink = std::function<void(const DownloadProgress&)>;

// Answers `file_path` once the file is in place, or the error text.
[[nodiscard]] std::expected<std::string, std::string> download_file(
    const std::string& url, const std::string& file_path,
    const std::optional<std::map<std::string, std::string>>& headers, const ProgressSink& sink,
    const DownloadLimits& limits = {});

}  // namespace quarvel::misc
