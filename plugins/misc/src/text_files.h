#pragma once

// Reading and writing whole text and binary files at any path the front end names.

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quarvel::misc {

using TextsByPath = std::map<std::string, std::string>;

[[nodiscard]] std::expected<std::string, std::string> read_text_file(const std::string& path);
[[nodiscard]] std::expected<void, std::string> write_text_file(const std::string& path,
                                                               const std::string& content);
[[nodiscard]] std::expected<void, std::string> append_text_file(const std::string& path,
                                                                const std::string& content);
[[nodiscard]] std::expected<void, std::string> write_base64_file(const std::string& path,
                                                                 const std::string& base64_content);
// Never fails: paths that cannot be read as UTF-8 text are left out.
TextsByPath batch_read_text_files(const std::vector<std::string>& paths);

nlohmann::json to_json(const TextsByPath& texts);

}  // namespace quarvel::misc
