/*
 * Turns accelerator texts into modifier flags plus one canonical key name, prints them back, and
 * builds and searches menus. parse_accelerator splits the text at "+", reads all tokens but the
 * last as modifiers and gives the last to key_name. make_menu_item calls it and keeps the result
 * only if it parsed.
 */
#include "shell/menu.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace quarvel::shell {

namespace {

// std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Several spellings share one name: "Esc" and "escape" both give "Escape", so their accelerators
// compare equal.
std::optional<std::string> key_name(std::string_view token) {
  static const std::map<std::string, std::string> named = {
      {",", "Comma"},
      {"COMMA", "Comma"},
      {".", "Period"},
      {"PERIOD", "Period"},
      {"/", "Slash"},
      {";", "Semicolon"},
      {"'", "Quote"},
      {"[", "BracketLeft"},
      {"]", "BracketRight"},
      {"\\", "Backslash"},
      {"`", "Backquote"},
      {"-", "Minus"},
      {"=", "Equal"},
      {"PLUS", "Plus"},
      {"SPACE", "Space"},
      {"TAB", "Tab"},
      {"ENTER", "Enter"},
      {"RETURN", "Enter"},
      {"ESC", "Escape"},
      {"ESCAPE", "Escape"},
      {"BACKSPACE", "Backspace"},
      {"DELETE", "Delete"},
      {"DEL", "Delete"},
      {"INSERT", "Insert"},
      {"HOME", "Home"},
      {"END", "End"},
      {"PAGEUP", "PageUp"},
      {"PAGEDOWN", "PageDown"},
      {"UP", "ArrowUp"},
      {"ARROWUP", "ArrowUp"},
      {"DOWN", "ArrowDown"},
      {"ARROWDOWN", "ArrowDown"},
      {"LEFT", "ArrowLeft"},
      {"ARROWLEFT", "ArrowLeft"},
      {"RIGHT", "ArrowRight"},
      {"ARROWRIGHT", "ArrowRight"},
  };
  std::string u = upper(token);
  // Letters and digits name themselves in upper case; a lone "f" ends here as the letter "F".
  if (u.size() == 1 && std::isalnum(static_cast<unsigned char>(u[0]))) return u;
  if (u.size() >= 2 && u.size() <= 3 && u[0] == 'F' &&
      std::all_of(u.begin() + 1, u.end(), [](char c) { return std::isdigit(c); })) {
    // At most two digits get here, so std::stoi cannot throw. "F24" passes; "F25" falls through to
    // the table and is unknown.
    int n = std::stoi(u.substr(1));
    if (n >= 1 && n <= 24) return u;
  }
  auto it = named.find(u);
  if (it != named.end()) return it->second;
  return std::nullopt;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty accelerator"));
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "+" right after a separator (or at the start) is the key itself, as in "Ctrl++".
    if (text[i] == '+' && i > start) {
      tokens.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // "Ctrl+" leaves start at 5, the text's size, so no key remains. "Ctrl++" also leaves it at 5
  // but has size 6, so "+" becomes the last token.
  if (start >= text.size())
    return std::unexpected("accelerator `" + std::string(text) + "` has no key");
  tokens.push_back(text.substr(start));

  Accelerator acc;
  // A lone token skips this loop, so "F5" is a key without modifiers.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    std::string m = upper(tokens[i]);
    if (m == "CTRL" || m == "CONTROL" || m == "CMDORCTRL" || m == "COMMANDORCONTROL" ||
        m == "CMDORCONTROL" || m == "COMMANDORCTRL") {
      acc.ctrl = true;
    } else if (m == "SHIFT") {
      acc.shift = true;
    } else if (m == "ALT" || m == "OPTION") {
      acc.alt = true;
    } else if (m == "SUPER" || m == "CMD" || m == "COMMAND" || m == "META") {
      acc.super = true;
    } else {
      return std::unexpected("unknown modifier `" + std::string(tokens[i]) + "` in accelerator `" +
                             std::string(text) + "`");
    }
  }
  std::string_view last = tokens.back();
  // The table in key_name has no "+" entry, so the sign is mapped here.
  if (last == "+") {
    acc.key = "Plus";
    return acc;
  }
  auto key = key_name(last);
  if (!key)
    return std::unexpected("unknown key `" + std::string(last) + "` in accelerator `" +
                           std::string(text) + "`");
  acc.key = *key;
  return acc;
}

// The order is fixed whatever was parsed: "shift+ctrl+q" comes back as "Ctrl+Shift+Q".
std::string to_string(const Accelerator& a) {
  std::string out;
  if (a.ctrl) out += "Ctrl+";
  if (a.super) out += "Super+";
  if (a.alt) out += "Alt+";
  if (a.shift) out += "Shift+";
  return out + a.key;
}

// Searches depth first, an item before its own submenu, so the first match wins when an id
// repeats. The pointer refers into the menu tree and is valid only while those entries stay in
// place.
const MenuItem* Menu::find(std::string_view id) const {
  for (const auto& e : entries) {
    const auto* item = std::get_if<MenuItem>(&e);
    if (item == nullptr) continue;
    if (item->id == id) return item;
    if (item->submenu)
      if (const auto* inner = item->submenu->find(id)) return inner;
  }
  return nullptr;
}

Result<MenuItem> make_menu_item(std::string id, std::string text, bool enabled,
                                std::optional<std::string_view> accelerator) {
  if (id.empty()) return std::unexpected(std::string("a menu item needs an id"));
  MenuItem item{std::move(id), std::move(text), enabled, std::nullopt};
  if (accelerator) {
    auto parsed = parse_accelerator(*accelerator);
    if (parsed) item.accelerator = *parsed;
  }
  return item;
}

}  // namespace quarvel::shell
