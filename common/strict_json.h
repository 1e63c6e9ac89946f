#pragma once

// JSON that crosses the program's edge: the strict reader for text from outside, the one nesting
// limit every such value keeps, and the writer for values that may hold text from outside.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel::common {

// How deeply arrays and objects may nest in JSON from outside (pages, peers, files, services).
// Writing, copying and comparing a value recurse, so an unbounded depth could exhaust the stack;
// every reader of outside JSON, and every store of values that must be read again, keeps this
// one limit.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The refusal of a value nested deeper than kMaxJsonDepth.
std::string nesting_error();

struct JsonReadOptions {
  // A file format that names each member once can refuse a repeated one instead of silently
  // keeping one of the values; when allowed, the last occurrence wins.
  bool refuse_duplicate_members = true;
  // A format may fix the members of its outer object only and carry free-form values inside
  // them; then only the outer object refuses a repeated member and nested ones keep the last.
  bool duplicates_only_at_top = false;
};

// Reads exactly one JSON value (JSON whitespace around it allowed, nothing else: not even a
// byte-order mark) as UTF-8 text, nested at most kMaxJsonDepth levels. The error is a readable
// description of the first fault, with its position where known, and is always valid UTF-8
// whatever the input held.
[[nodiscard]] std::expected<nlohmann::json, std::string> read_json(
    std::string_view text, const JsonReadOptions& options = {});
// The same, keeping objects' members in the order the text gives them.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> read_ordered_json(
    std::string_view text, const JsonReadOptions& options = {});

// Whether arrays and objects in `value` nest more than `levels` deep (a scalar has depth 0,
// `[]` depth 1). Walks the value without recursing, so it is safe on a value of any depth.
template <class BasicJson>
bool nested_deeper_than(const BasicJson& value, std::size_t levels) {
  std::vector<std::pair<const BasicJson*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > levels) return true;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

// The JSON text of `value` (indented by `indent` spaces per level, or on one line for -1). Text
// from outside may be invalid UTF-8, which JSON cannot carry and the library's writer throws
// at: each invalid sequence is written as U+FFFD instead.
template <class BasicJson>
std::string json_text(const BasicJson& value, int indent = -1) {
  return value.dump(indent, ' ', false, BasicJson::error_handler_t::replace);
}

}  // namespace quarvel::common
