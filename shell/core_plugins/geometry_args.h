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

// Errors are whole invalid-args texts naming `key`.
Result<PhysicalPosition> position_from_json(const Invoke& invoke, std::string_view key,
                                            const Json& value, const Window& window);
// Width and height must be more than 0.
Result<PhysicalSize> size_from_json(const Invoke& invoke, std::string_view key, const Json& value,
                                    const Window& window);

}  // namespace quarvel::shell::core
