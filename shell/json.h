#pragma once

// The JSON value the shell speaks, and the result types of its fallible operations.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace quarvel::shell {

// Insertion-ordered, so payloads go out with their members in the order the code builds them.
using Json = nlohmann::ordered_json;

// Shell operations fail with a human-readable text (the error's display text).
template <class T>
using Result = std::expected<T, std::string>;

// The answer to a command: a JSON value, or an error carrying a JSON value (most often a string).
// An answer that is a whole byte array may be a Json::binary: it takes one byte a byte where an
// array takes a JSON value each, and the page receives it as an array of numbers all the same.
using InvokeResult = std::expected<Json, Json>;

}  // namespace quarvel::shell
