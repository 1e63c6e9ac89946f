#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quarvel::common {

struct JsonReadOptions {
  // A file format that names each member once can refuse a repeated one instead of silently
  // keeping one of the values; when allowed, the last occurrence wins.
  bool refuse_duplicate_members = true;
  // Deeper documents are refused: writing, copying and destroying a JSON value recurse, so an
  // unbounded depth from outside input could exhaust the stack. 0 means no limit.
  std::size_t max_depth = 128;
  // A format may fix the members of its outer object only and carry free-form values inside
  // them; then only the outer object refuses a repeated member and nested ones keep the last.
  bool duplicates_only_at_top = false;
};

// Reads exactly one JSON value (JSON whitespace around it allowed, nothing else: not even a
// byte-order mark) as UTF-8 text. The error is a readable description of the first fault, with
// its position where known, and is always valid UTF-8 whatever the input held.
[[nodiscard]] std::expected<nlohmann::json, std::string> read_json(
    std::string_view text, const JsonReadOptions& options = {});

}  // namespace quarvel::common
