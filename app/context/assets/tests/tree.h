#pragma once

// Helpers shared by the asset tests: the files of a folder read straight from disk, and the
// content-security hash computed with other code than the embedder's (the platform layer's).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/base64.h"
#include "platform/crypto.h"

namespace quarvel::app::assets::testing {

// URL path ("/" + path below the folder) -> file bytes.
inline std::map<std::string, std::vector<std::uint8_t>> read_tree(
    const std::filesystem::path& root) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files["/" + std::filesystem::relative(e.path(), root).generic_string()] =
        std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>());
  }
  return files;
}

inline std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  const auto digest =
      platform::sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return "'sha256-" +
         common::base64_encode(
             std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         "'";
}

inline bool is_script(const std::string& path) {
  return path.ends_with(".js") || path.ends_with(".mjs");
}

}  // namespace quarvel::app::assets::testing
