// Decoders of the misc commands' own argument types.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plugins/misc/src/commands.h"

namespace quarvel::shell::args {

// The kinds are tried in turn and the first match decides the variant. Every JSON number becomes a
// double, so the integer 3 is held as 3.0 and whole numbers beyond 2^53 can lose precision. Null,
// arrays and objects match nothing and are refused.
Result<misc::GaParamValue> Decoder<misc::GaParamValue>::decode(const Json& v) {
  if (v.is_string()) return misc::GaParamValue(v.get<std::string>());
  if (v.is_boolean()) return misc::GaParamValue(v.get<bool>());
  if (v.is_number()) return misc::GaParamValue(v.get<double>());
  return std::unexpected(
      std::string("data did not match any variant of untagged enum GaParamValue"));
}

namespace {

// One bad value fails the whole map, and the error is passed on as it is, without the key it
// belonged to. An empty object gives an empty map.
[[nodiscard]] Result<std::map<std::string, misc::GaParamValue>> decode_params(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, misc::GaParamValue> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto value = Decoder<misc::GaParamValue>::decode(it.value());
    if (!value) return std::unexpected(value.error());
    out.insert_or_assign(it.key(), std::move(*value));
  }
  return out;
}

}  // namespace

// Two shapes are accepted: the positional ["open", {"n": 1}] and the named {"name": "open",
// "params": {"n": 1}}. The positional form needs exactly two elements.
Result<misc::GaTrackEventRequest> Decoder<misc::GaTrackEventRequest>::decode(const Json& v) {
  constexpr std::string_view expected = "struct GaTrackEventRequest";
  if (v.is_array()) {
    if (v.size() != 2)
      return std::unexpected(invalid_length(v.size(), std::string(expected) + " with 2 elements"));
    auto name = Decoder<std::string>::decode(v[0]);
    if (!name) return std::unexpected(name.error());
    auto params = decode_params(v[1]);
    if (!params) return std::unexpected(params.error());
    return misc::GaTrackEventRequest{std::move(*name), std::move(*params)};
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, expected));
  // Members are taken in the order they come; unknown ones are ignored.
  std::optional<std::string> name;
  std::optional<std::map<std::string, misc::GaParamValue>> params;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "name") {
      auto n = Decoder<std::string>::decode(it.value());
      if (!n) return std::unexpected(n.error());
      name = std::move(*n);
    } else if (it.key() == "params") {
      auto p = decode_params(it.value());
      if (!p) return std::unexpected(p.error());
      params = std::move(*p);
    }
  }
  // Absence can only be judged after the whole object has been walked. An empty object is reported
  // as missing "name", since that is tested first.
  if (!name) return std::unexpected(missing_field("name"));
  if (!params) return std::unexpected(missing_field("params"));
  return misc::GaTrackEventRequest{std::move(*name), std::move(*params)};
}

}  // namespace quarvel::shell::args
