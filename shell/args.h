#pragma once

// The shared argument decoder of commands. Its error texts are what the front end receives:
//   invalid args `<key>` for command `<cmd>`: <cause>
// where the cause is the JSON decoder's message, or, for an absent key,
//   command <cmd> missing required key <key>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shell/ipc.h"
#include "shell/json.h"

namespace quarvel::shell::args {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view cause);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);

// The decoder's messages.
// How a JSON value is named in them: `string "x"`, "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "sequence", "map".
std::string describe(const Json& value);
// "invalid type: <describe(got)>, expected <expected>"
std::string invalid_type(const Json& got, std::string_view expected);
// "invalid value: <describe(got)>, expected <expected>"
std::string invalid_value(const Json& got, std::string_view expected);
// "unknown variant `<v>`, expected one of `a`, `b`, `c`" ("expected `a`" for one)
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
// "missing field `<name>`"
std::string missing_field(std::string_view name);
// "invalid length <n>, expected <expected>"
std::string invalid_length(std::size_t length, std::string_view expected);

// An enumeration of unit variants read in its two JSON forms: a string naming the variant, or an
// object with exactly one member, named after the variant, whose value is null. Answers the
// variant's index in `names`.
[[nodiscard]] Result<std::size_t> unit_variant(const Json& value,
                                               std::span<const std::string_view> names);

// Decoding one value. Specialise Decoder<T> for own types: a static
// `Result<T> decode(const Json&)` whose error is the decoder's message (the cause).
template <class T, class = void>
struct Decoder;

template <>
struct Decoder<Json> {
  [[nodiscard]] static Result<Json> decode(const Json& v) { return v; }
};
template <>
struct Decoder<std::string> {
  [[nodiscard]] static Result<std::string> decode(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};
template <>
struct Decoder<bool> {
  [[nodiscard]] static Result<bool> decode(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};
template <>
struct Decoder<double> {
  [[nodiscard]] static Result<double> decode(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

std::string integer_type_name(bool is_signed, std::size_t bytes);  // "u64", "i32", ...

template <class T>
struct Decoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  [[nodiscard]] static Result<T> decode(const Json& v) {
    const std::string name = integer_type_name(std::is_signed_v<T>, sizeof(T));
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_value(v, name));
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0) return std::unexpected(invalid_value(v, name));
        if (static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
          return std::unexpected(invalid_value(v, name));
      } else {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
          return std::unexpected(invalid_value(v, name));
      }
      return static_cast<T>(n);
    }
    return std::unexpected(invalid_type(v, name));
  }
};

// null decodes to none; anything else decodes as T.
template <class T>
struct Decoder<std::optional<T>> {
  [[nodiscard]] static Result<std::optional<T>> decode(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Decoder<T>::decode(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  [[nodiscard]] static Result<std::vector<T>> decode(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto one = Decoder<T>::decode(item);
      if (!one) return std::unexpected(one.error());
      out.push_back(std::move(*one));
    }
    return out;
  }
};

// A JSON object whose members all decode as T.
template <class T>
struct Decoder<std::map<std::string, T>> {
  [[nodiscard]] static Result<std::map<std::string, T>> decode(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto one = Decoder<T>::decode(it.value());
      if (!one) return std::unexpected(one.error());
      out.insert_or_assign(it.key(), std::move(*one));
    }
    return out;
  }
};

// Looks `key` up in the payload. Error: the whole invalid-args text.
[[nodiscard]] Result<const Json*> lookup(const Invoke& invoke, std::string_view key, bool required);

// A required argument: absent (or arguments that are no object) gives the missing-key text.
template <class T>
[[nodiscard]] Result<T> get(const Invoke& invoke, std::string_view key) {
  auto found = lookup(invoke, key, true);
  if (!found) return std::unexpected(found.error());
  auto value = Decoder<T>::decode(**found);
  if (!value) return std::unexpected(invalid_args_text(key, invoke.command(), value.error()));
  return value;
}

// An optional argument: absent or null both give none.
template <class T>
[[nodiscard]] Result<std::optional<T>> get_optional(const Invoke& invoke, std::string_view key) {
  auto found = lookup(invoke, key, false);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
  auto value = Decoder<T>::decode(**found);
  if (!value) return std::unexpected(invalid_args_text(key, invoke.command(), value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace quarvel::shell::args
