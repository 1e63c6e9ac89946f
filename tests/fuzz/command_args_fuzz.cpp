// The commands' argument decoding: a value a page sends (read as the desktop backend reads it),
// or text a native caller passes that need not be UTF-8, decoded as each argument type the
// commands take. Every decoder answers a value or an error, and every error can be sent back
// to the page as JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/strict_json.h"
#include "plugins/misc/src/commands.h"
#include "shell/args.h"

namespace {

using namespace quarvel;
using shell::Json;

template <class T>
void decode_as(const Json& value) {
  auto decoded = shell::args::Decoder<T>::decode(value);
  if (decoded) return;
  if (decoded.error().empty()) std::abort();
  const std::string text = shell::args::invalid_args_text("key", "command", decoded.error());
  (void)common::json_text(Json(text));
}

template <class... T>
void decode_as_each(const Json& value) {
  (decode_as<T>(value), ...);
}

void decode_all(const Json& value) {
  decode_as_each<Json, std::string, bool, double, std::uint8_t, std::uint16_t, std::uint32_t,
                 std::uint64_t, std::int32_t, std::int64_t, std::optional<std::string>,
                 std::optional<std::uint64_t>, std::vector<std::string>, std::vector<std::uint8_t>,
                 std::vector<std::vector<double>>, std::map<std::string, std::string>,
                 std::map<std::string, std::vector<bool>>, misc::GaParamValue,
                 misc::GaTrackEventRequest>(value);
  static constexpr std::string_view names[] = {"Any", "App", "Window"};
  if (auto variant = shell::args::unit_variant(value, names); !variant)
    (void)common::json_text(Json(variant.error()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = common::read_ordered_json(text, {.refuse_duplicate_members = false})) {
    decode_all(*value);
    // Arguments come as an object keyed by name; each member is one argument.
    if (value->is_object())
      for (const auto& member : *value) decode_all(member);
  }
  decode_all(Json(std::string(text)));
  return 0;
}
