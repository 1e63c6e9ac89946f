#pragma once

// Positions and sizes as pages write them: tagged with their unit, either
// {"Logical": {"x": .., "y": ..}} or {"Physical": {...}} (sizes with "width" and "height").
// Logical values are taken in the window's scale. Every coordinate is held to
// kMaxCoordinate so that converting it to pixels cannot overflow.

#include <string_view>

#include "shell/ipc.h"
#include "shell/window.h"

namespace quarvel::shell::core {

// Far beyond any desktop, and far below the pixel types' range at any sensible scale.
inline constexpr double kMaxCoordinate = 1'000'000;

// A pair of numbers as the page tagged it, in the unit it was given in: physical values are
// whole numbers. Both lie between `low` (excluded when `above_low`) and kMaxCoordinate.
struct TaggedPair {
  bool logical = false;
  double first = 0;
  double second = 0;
};
struct PairRule {
  std::string_view what;  // "a position", as error texts name the value
  std::string_view first;
  std::string_view second;
  double low;
  bool above_low;
};
inline constexpr PairRule kPositionRule{"a position", "x", "y", -kMaxCoordinate, false};
// Windows cannot be empty; a child web view may be.
inline constexpr PairRule kSizeRule{"a size", "width", "height", 0, true};
inline constexpr PairRule kSizeOrEmptyRule{"a size", "width", "height", 0, false};

// The error is the cause alone, for the caller to wrap.
[[nodiscard]] Result<TaggedPair> tagged_pair(const Json& value, const PairRule& rule);

// Errors are whole invalid-args texts naming `key`.
[[nodiscard]] Result<PhysicalPosition> position_from_json(const Invoke& invoke,
                                                          std::string_view key, const Json& value,
                                                          const Window& window);
// Width and height must be more than 0.
[[nodiscard]] Result<PhysicalSize> size_from_json(const Invoke& invoke, std::string_view key,
                                                  const Json& value, const Window& window);

}  // namespace quarvel::shell::core
