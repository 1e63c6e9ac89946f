#include "shell/core_plugins/geometry_args.h"

#include <cmath>
#include <optional>
#include <string>

#include "shell/args.h"

namespace quarvel::shell::core {

namespace {

struct Tagged {
  bool logical = false;
  const Json* inner = nullptr;
};

Result<Tagged> tagged(const Json& value, std::string_view what) {
  if (!value.is_object() || value.size() != 1)
    return std::unexpected(
        args::invalid_type(value, std::string(what) + " tagged Logical or Physical"));
  const std::string tag = value.begin().key();
  if (tag != "Logical" && tag != "Physical") {
    static constexpr std::string_view tags[] = {"Logical", "Physical"};
    return std::unexpected(args::unknown_variant(tag, tags));
  }
  return Tagged{tag == "Logical", &value.begin().value()};
}

// One coordinate: any finite number when logical, a whole number when physical; between
// `low` (exclusive when `above_low`) and kMaxCoordinate.
Result<double> coordinate(const Json& inner, const char* name, bool logical, double low,
                          bool above_low) {
  auto it = inner.find(name);
  if (it == inner.end()) return std::unexpected(args::missing_field(name));
  Result<double> v;
  if (logical) {
    v = args::Decoder<double>::decode(*it);
  } else {
    auto whole = args::Decoder<std::int64_t>::decode(*it);
    if (!whole) return std::unexpected(whole.error());
    v = static_cast<double>(*whole);
  }
  if (!v) return v;
  const bool in_range =
      std::isfinite(*v) && (above_low ? *v > low : *v >= low) && *v <= kMaxCoordinate;
  if (!in_range) {
    const std::string bound = std::to_string(static_cast<long long>(kMaxCoordinate));
    const std::string from = std::to_string(static_cast<long long>(low));
    return std::unexpected(args::invalid_value(
        *it,
        std::string(name) + (above_low ? " above " + from : " from " + from) + " to " + bound));
  }
  return v;
}

Result<double> scale_of(const Window& window) {
  auto scale = window.scale_factor();
  if (!scale) return std::unexpected(scale.error());
  return *scale;
}

}  // namespace

Result<PhysicalPosition> position_from_json(const Invoke& invoke, std::string_view key,
                                            const Json& value, const Window& window) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected(args::invalid_args_text(key, invoke.command(), cause));
  };
  auto t = tagged(value, "a position");
  if (!t) return fail(t.error());
  if (!t->inner->is_object()) return fail(args::invalid_type(*t->inner, "a position with x and y"));
  auto x = coordinate(*t->inner, "x", t->logical, -kMaxCoordinate, false);
  if (!x) return fail(x.error());
  auto y = coordinate(*t->inner, "y", t->logical, -kMaxCoordinate, false);
  if (!y) return fail(y.error());
  if (!t->logical)
    return PhysicalPosition{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)};
  auto scale = scale_of(window);
  if (!scale) return std::unexpected(scale.error());
  return to_physical(LogicalPosition{*x, *y}, *scale);
}

Result<PhysicalSize> size_from_json(const Invoke& invoke, std::string_view key, const Json& value,
                                    const Window& window) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected(args::invalid_args_text(key, invoke.command(), cause));
  };
  auto t = tagged(value, "a size");
  if (!t) return fail(t.error());
  if (!t->inner->is_object())
    return fail(args::invalid_type(*t->inner, "a size with width and height"));
  auto width = coordinate(*t->inner, "width", t->logical, 0, true);
  if (!width) return fail(width.error());
  auto height = coordinate(*t->inner, "height", t->logical, 0, true);
  if (!height) return fail(height.error());
  if (!t->logical)
    return PhysicalSize{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
  auto scale = scale_of(window);
  if (!scale) return std::unexpected(scale.error());
  // A sliver of a logical pixel still makes a window of one pixel.
  auto size = to_physical(LogicalSize{*width, *height}, *scale);
  return PhysicalSize{std::max<std::uint32_t>(1, size.width),
                      std::max<std::uint32_t>(1, size.height)};
}

}  // namespace quarvel::shell::core
