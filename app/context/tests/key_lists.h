#pragma once

// Lists the context's tests hold the built tables to, written down apart from the code that
// builds them.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quarvel::context::testing {

// One line per key of resolved_keys.txt: the key, then "-" or the scope id of each entry.
struct FixtureKey {
  std::string key;
  std::vector<std::optional<std::uint64_t>> entries;
};

inline std::vector<FixtureKey> fixture_keys() {
  std::ifstream in(std::string(QUARVEL_CONTEXT_TEST_DIR) + "/resolved_keys.txt");
  EXPECT_TRUE(in) << "resolved_keys.txt is missing";
  std::vector<FixtureKey> keys;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    FixtureKey k;
    words >> k.key;
    for (std::string w; words >> w;)
      k.entries.push_back(w == "-" ? std::nullopt : std::optional(std::stoull(w)));
    keys.push_back(std::move(k));
  }
  return keys;
}

// The 33 names the misc plugin's handler answers.
inline std::set<std::string> misc_answers() {
  return {"md5_hash",
          "list_dir",
          "is_online",
          "open_path",
          "move_path",
          "copy_file",
          "ensure_dir",
          "extract_zip",
          "path_exists",
          "remove_path",
          "get_cpu_arch",
          "get_app_info",
          "get_home_dir",
          "download_file",
          "zip_directory",
          "reveal_in_dir",
          "get_path_kind",
          "get_file_size",
          "encrypt_string",
          "decrypt_string",
          "ga_track_event",
          "read_text_file",
          "get_fingerprint",
          "write_text_file",
          "append_text_file",
          "write_base64_file",
          "watch_path_changes",
          "get_long_os_version",
          "unwatch_path_changes",
          "batch_read_text_files",
          "create_recent_files_zip",
          "set_prevent_system_sleep",
          "read_clipboard_file_paths"};
}

}  // namespace quarvel::context::testing
