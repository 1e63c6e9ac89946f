#pragma once

// Keyboard shortcuts as pages write them ("CommandOrControl+Shift+K"): any number of modifiers
// and one key, joined by "+", in any letter case.

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/types.h"

namespace quarvel::shell {

struct Shortcut {
  enum Modifier : std::uint8_t { shift = 1, control = 2, alt = 4, super = 8 };
  std::uint8_t modifiers = 0;
  // The key by its code name: "KeyK", "Digit1", "F5", "Space", "ArrowUp", "Minus", ...
  std::string key;

  // One text per shortcut, whatever way it was written: "shift+control+KeyK".
  std::string canonical() const;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// "Command" and "CommandOrControl" mean Control here. The error names what is wrong.
[[nodiscard]] Result<Shortcut> parse_shortcut(std::string_view text);

}  // namespace quarvel::shell
