/*
 * Turns the positions and sizes that pages write into physical pixels. The value first passes
 * through tagged_pair, which checks its shape, unit and range against a rule; the position and
 * size functions then cast physical numbers directly or convert logical ones with the window's
 * scale. Range checks come before the casts, which rely on them.
 */
#include "shell/core_plugins/geometry_args.h"

#include <cmath>
#include <optional>
#include <string>

#include "shell/args.h"

namespace quarvel::shell::core {

namespace {

// One coordinate: any finite number when logical, a whole number when physical, within the
// rule's range.
[[nodiscard]] Result<double> coordinate(const Json& inner, std::string_view name, bool logical,
                                        const PairRule& rule) {
  auto it = inner.find(std::string(name));
  if (it == inner.end()) return std::unexpected(args::missing_field(name));
  Result<double> v;
  if (logical) {
    v = args::Decoder<double>::decode(*it);
  } else {
    // Decoding as an integer first means the later cast to a pixel type has no fraction to drop.
    auto whole = args::Decoder<std::int64_t>::decode(*it);
    if (!whole) return std::unexpected(whole.error());
    v = static_cast<double>(*whole);
  }
  if (!v) return v;
  const double low = rule.low;
  // The rule decides whether the lower bound itself passes: a width of 0 fails under kSizeRule,
  // since 0 > 0 is false, but passes under kSizeOrEmptyRule. The upper bound is included.
  const bool in_range =
      std::isfinite(*v) && (rule.above_low ? *v > low : *v >= low) && *v <= kMaxCoordinate;
  if (!in_range) {
    // Going through an integer keeps decimals out of the text, giving "width above 0 to 1000000"
    // rather than "1000000.000000".
    const std::string bound = std::to_string(static_cast<long long>(kMaxCoordinate));
    const std::string from = std::to_string(static_cast<long long>(low));
    return std::unexpected(args::invalid_value(
        *it, std::string(name) + (rule.above_low ? " above " : " from ") + from + " to " + bound));
  }
  return v;
}

[[nodiscard]] Result<double> scale_of(const Window& window) {
  auto scale = window.scale_factor();
  if (!scale) return std::unexpected(scale.error());
  return *scale;
}

}  // namespace

Result<TaggedPair> tagged_pair(const Json& value, const PairRule& rule) {
  const std::string what(rule.what);
  // Exactly one member is required, so begin() below is the tag. An empty object, or one giving
  // both units, is refused here.
  if (!value.is_object() || value.size() != 1)
    return std::unexpected(args::invalid_type(value, what + " tagged Logical or Physical"));
  const std::string tag = value.begin().key();
  if (tag != "Logical" && tag != "Physical") {
    static constexpr std::string_view tags[] = {"Logical", "Physical"};
    return std::unexpected(args::unknown_variant(tag, tags));
  }
  const bool logical = tag == "Logical";
  const Json& inner = value.begin().value();
  if (!inner.is_object())
    return std::unexpected(args::invalid_type(
        inner, what + " with " + std::string(rule.first) + " and " + std::string(rule.second)));
  auto first = coordinate(inner, rule.first, logical, rule);
  if (!first) return std::unexpected(first.error());
  auto second = coordinate(inner, rule.second, logical, rule);
  if (!second) return std::unexpected(second.error());
  return TaggedPair{logical, *first, *second};
}

Result<PhysicalPosition> position_from_json(const Invoke& invoke, std::string_view key,
                                            const Json& value, const Window& window) {
  auto p = tagged_pair(value, kPositionRule);
  // The cause from tagged_pair names neither argument nor command, so both are added here. A
  // failed scale lookup further down is passed on as it is, since the page's argument did not
  // cause it.
  if (!p) return std::unexpected(args::invalid_args_text(key, invoke.command(), p.error()));
  // Physical values return before the scale is asked for, so they work even when the window cannot
  // report one. At most 1,000,000 either side of zero, they fit 32 bits.
  if (!p->logical)
    return PhysicalPosition{static_cast<std::int32_t>(p->first),
                            static_cast<std::int32_t>(p->second)};
  auto scale = scale_of(window);
  if (!scale) return std::unexpected(scale.error());
  return to_physical(LogicalPosition{p->first, p->second}, *scale);
}

Result<PhysicalSize> size_from_json(const Invoke& invoke, std::string_view key, const Json& value,
                                    const Window& window) {
  auto s = tagged_pair(value, kSizeRule);
  if (!s) return std::unexpected(args::invalid_args_text(key, invoke.command(), s.error()));
  // kSizeRule excludes 0 and physical values are whole, so both are at least 1 here and the
  // unsigned cast cannot wrap.
  if (!s->logical)
    return PhysicalSize{static_cast<std::uint32_t>(s->first),
                        static_cast<std::uint32_t>(s->second)};
  auto scale = scale_of(window);
  if (!scale) return std::unexpected(scale.error());
  // A sliver of a logical pixel still makes a window of one pixel.
  auto size = to_physical(LogicalSize{s->first, s->second}, *scale);
  return PhysicalSize{std::max<std::uint32_t>(1, size.width),
                      std::max<std::uint32_t>(1, size.height)};
}

}  // namespace quarvel::shell::core
