/*
 * Turns the JSON arguments of a command into values or into the error texts the front end
 * receives. lookup finds the raw value for a key, the decoders then report a mismatch as a cause,
 * and invalid_args_text wraps that cause with the key and command. The message builders share
 * describe, so a rejected value is named the same way throughout. Nothing here keeps state, and
 * failures travel as results.
 */
#include "shell/args.h"

#include <fmt/format.h>

#include <cmath>

#include "common/strict_json.h"

namespace quarvel::shell::args {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    // Unsigned and signed numbers are read separately because values above the signed 64-bit
    // maximum, such as 18446744073709551615, would not survive a signed read.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Whole numbers keep one decimal so they are not mistaken for integers: 5.0 is shown as
      // `5.0`, where plain formatting would give `5`. From 1e16 upwards, and for fractions or
      // non-finite values, the default formatting is used.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16)
        return fmt::format("floating point `{:.1f}`", d);
      return fmt::format("floating point `{}`", d);
    }
    case Json::value_t::string:
      // A natively built payload may hold bytes that are not UTF-8; naming the value in an
      // error text must not throw out of the command's task.
      return "string " + common::json_text(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& got, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(got), expected);
}

std::string invalid_value(const Json& got, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(got), expected);
}

// The wording depends on the count: two names read "expected `a` or `b`", three or more become a
// comma-separated list, and an empty span says there are no variants.
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string list;
  if (expected.empty()) {
    list = "there are no variants";
  } else if (expected.size() == 1) {
    list = fmt::format("expected `{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", expected[i]);
    }
  }
  return fmt::format("unknown variant `{}`, {}", variant, list);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

// The width is given in bytes and named in bits: a signed type of 4 bytes gives "i32", an unsigned
// one of 8 gives "u64".
std::string integer_type_name(bool is_signed, std::size_t bytes) {
  return fmt::format("{}{}", is_signed ? 'i' : 'u', bytes * 8);
}

Result<const Json*> lookup(const Invoke& invoke, std::string_view key, bool required) {
  const auto& payload = invoke.payload();
  // A raw payload has no keys, so it is an error even for an optional argument.
  if (payload.is_raw())
    return std::unexpected(
        invalid_args_text(key, invoke.command(), bytes_payload_text(invoke.command(), key)));
  const Json& args = payload.json();
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    // The pointer refers into the invocation's payload and must not outlive it. A member that is
    // present but null is still found; the caller decides what null means.
    if (it != args.end()) return &*it;
  }
  // Success with a null pointer means an absent optional key, so callers must test the pointer as
  // well as the result. Arguments that are no object count as absent too.
  if (!required) return static_cast<const Json*>(nullptr);
  return std::unexpected(
      invalid_args_text(key, invoke.command(), missing_key_text(invoke.command(), key)));
}

Result<std::size_t> unit_variant(const Json& value, std::span<const std::string_view> names) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    // The size test comes before begin() is read, so an empty object is refused rather than
    // dereferenced.
    if (value.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
    auto member = value.begin();
    if (!member.value().is_null())
      return std::unexpected(invalid_type(member.value(), "unit variant"));
    name = member.key();
  } else {
    return std::unexpected(invalid_type(value, "string or map"));
  }
  // Names are compared exactly, including case. With names "a" and "b", both "b" and {"b": null}
  // give index 1.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::unexpected(unknown_variant(name, names));
}

}  // namespace quarvel::shell::args
