/*
 * Splits a written shortcut into a set of modifier bits and one key code, and turns that pair back
 * into one fixed text. The parser cuts the input at plus signs and looks each part up among the
 * modifiers first, then hands it to key_code. Both tables hold lower-case spellings, so a part has
 * to be lowered before it is compared. The first part that fails ends the parse with a message
 * quoting the whole input.
 */
#include "shell/shortcut.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace quarvel::shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Name {
  std::string_view written;  // lower case
  std::uint8_t modifier;
};

// Spellings that share a bit count as the same modifier: "Ctrl+Cmd+K" sets control with "ctrl" and
// is refused at "cmd" as given twice.
constexpr std::array kModifiers = {
    Name{"shift", Shortcut::shift},
    Name{"control", Shortcut::control},
    Name{"ctrl", Shortcut::control},
    Name{"commandorcontrol", Shortcut::control},
    Name{"commandorctrl", Shortcut::control},
    Name{"cmdorctrl", Shortcut::control},
    Name{"cmdorcontrol", Shortcut::control},
    Name{"command", Shortcut::control},
    Name{"cmd", Shortcut::control},
    Name{"alt", Shortcut::alt},
    Name{"option", Shortcut::alt},
    Name{"super", Shortcut::super},
    Name{"meta", Shortcut::super},
};

struct KeyName {
  std::string_view written;  // lower case
  std::string_view code;
};

// Letters, digits and function keys have no entry because key_code works them out. The code names
// are listed in lower case too, so the output of canonical() can be parsed again.
constexpr std::array kKeys = {
    KeyName{"space", "Space"},
    KeyName{"enter", "Enter"},
    KeyName{"return", "Enter"},
    KeyName{"tab", "Tab"},
    KeyName{"backspace", "Backspace"},
    KeyName{"delete", "Delete"},
    KeyName{"del", "Delete"},
    KeyName{"insert", "Insert"},
    KeyName{"escape", "Escape"},
    KeyName{"esc", "Escape"},
    KeyName{"home", "Home"},
    KeyName{"end", "End"},
    KeyName{"pageup", "PageUp"},
    KeyName{"pagedown", "PageDown"},
    KeyName{"up", "ArrowUp"},
    KeyName{"arrowup", "ArrowUp"},
    KeyName{"down", "ArrowDown"},
    KeyName{"arrowdown", "ArrowDown"},
    KeyName{"left", "ArrowLeft"},
    KeyName{"arrowleft", "ArrowLeft"},
    KeyName{"right", "ArrowRight"},
    KeyName{"arrowright", "ArrowRight"},
    KeyName{"printscreen", "PrintScreen"},
    KeyName{"-", "Minus"},
    KeyName{"minus", "Minus"},
    KeyName{"=", "Equal"},
    KeyName{"equal", "Equal"},
    KeyName{",", "Comma"},
    KeyName{"comma", "Comma"},
    KeyName{".", "Period"},
    KeyName{"period", "Period"},
    KeyName{"/", "Slash"},
    KeyName{"slash", "Slash"},
    KeyName{";", "Semicolon"},
    KeyName{"semicolon", "Semicolon"},
    KeyName{"'", "Quote"},
    KeyName{"quote", "Quote"},
    KeyName{"[", "BracketLeft"},
    KeyName{"bracketleft", "BracketLeft"},
    KeyName{"]", "BracketRight"},
    KeyName{"bracketright", "BracketRight"},
    KeyName{"\\", "Backslash"},
    KeyName{"backslash", "Backslash"},
    KeyName{"`", "Backquote"},
    KeyName{"backquote", "Backquote"},
};

// The code of a key name, or an empty text.
std::string key_code(std::string_view written) {
  const std::string w = lower(written);
  if (w.size() == 1 && std::isalpha(static_cast<unsigned char>(w[0])))
    return "Key" +
           std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(w[0]))));
  if (w.size() == 1 && std::isdigit(static_cast<unsigned char>(w[0]))) return "Digit" + w;
  // Accepts the code form as well: "KeyK" is lowered to "keyk", and the second call sees "k" and
  // returns "KeyK".
  if (w.size() == 4 && w.starts_with("key") && std::isalpha(static_cast<unsigned char>(w[3])))
    return key_code(w.substr(3));
  if (w.size() == 6 && w.starts_with("digit") && std::isdigit(static_cast<unsigned char>(w[5])))
    return key_code(w.substr(5));
  // A lone "f" was already taken as a letter. No table entry of two or three characters starts
  // with f, so returning early from here hides none.
  if (w.size() >= 2 && w.size() <= 3 && w[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(w[i]))) return {};
      n = n * 10 + (w[i] - '0');
    }
    // "f12" gives 1, then 12, and passes; "f25" is out of range and "f05" is refused for its
    // leading zero.
    if (w[1] != '0' && n >= 1 && n <= 24) return "F" + std::to_string(n);
    return {};
  }
  for (const auto& k : kKeys)
    if (k.written == w) return std::string(k.code);
  return {};
}

}  // namespace

std::string Shortcut::canonical() const {
  std::string out;
  // The order of this list fixes the order of the text: "Alt+Shift+F5" has bits 4 and 1 and
  // becomes "shift+alt+F5".
  for (auto [bit, name] : {std::pair{shift, "shift"}, std::pair{control, "control"},
                           std::pair{alt, "alt"}, std::pair{super, "super"}})
    if (modifiers & bit) out += std::string(name) + "+";
  return out + key;
}

Result<Shortcut> parse_shortcut(std::string_view text) {
  auto fail = [&](const std::string& why) -> Result<Shortcut> {
    return std::unexpected("invalid shortcut \"" + std::string(text) + "\": " + why);
  };
  Shortcut s;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    std::string_view part =
        text.substr(start, plus == std::string_view::npos ? plus : plus - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    // Catches empty input, doubled plus signs and a trailing one: in "Ctrl+" the next start is 5,
    // the text's length, where substr still yields an empty part.
    if (part.empty()) return fail("an empty part");
    const std::string name = lower(part);
    const auto m = std::find_if(kModifiers.begin(), kModifiers.end(),
                                [&](const Name& n) { return n.written == name; });
    if (m != kModifiers.end()) {
      if (s.modifiers & m->modifier) return fail("a modifier given twice");
      s.modifiers |= m->modifier;
    } else {
      if (!s.key.empty()) return fail("more than one key");
      s.key = key_code(part);
      if (s.key.empty()) return fail("unknown key \"" + std::string(part) + "\"");
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Reached when modifiers were the sole parts, as in "Ctrl+Shift".
  if (s.key.empty()) return fail("no key");
  return s;
}

}  // namespace quarvel::shell
