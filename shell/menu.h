#pragma once

// Menus, menu items with keyboard accelerators, and the tray icon's settings.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/json.h"
#include "shell/types.h"

namespace quarvel::shell {

class AppHandle;

struct Accelerator {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;  // the Command key on macOS, the Windows/Super key elsewhere
  std::string key;     // canonical key name: "A", "0", "F5", "Comma", "Space", ...
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Parses "CmdOrCtrl+Q", "cmd+q", "Ctrl+Shift+F5", "CmdOrCtrl+,": modifiers joined by "+",
// case-insensitive, then exactly one key. CmdOrCtrl is Ctrl here.
[[nodiscard]] Result<Accelerator> parse_accelerator(std::string_view text);
std::string to_string(const Accelerator& accelerator);

struct Menu;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<Accelerator> accelerator;
  std::optional<bool> checked;  // set for an item with a check mark
  std::optional<Image> icon;
  std::shared_ptr<const Menu> submenu;  // set for an item that opens a submenu
};
struct Separator {};
using MenuEntry = std::variant<MenuItem, Separator>;

struct Menu {
  std::vector<MenuEntry> entries;
  // The item with this id, if the menu or one of its submenus holds it.
  const MenuItem* find(std::string_view id) const;
};

// Makes an item. An accelerator text that does not parse is dropped: the item is made without
// one. Fails only for an empty id.
[[nodiscard]] Result<MenuItem> make_menu_item(std::string id, std::string text, bool enabled,
                                              std::optional<std::string_view> accelerator);

using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

struct TrayIconConfig {
  std::string id;
  std::optional<Image> icon;
  std::optional<std::string> tooltip;
  std::optional<Menu> menu;
  std::optional<std::string> title;  // text shown beside the icon, where the desktop shows one
  // Where the icon's picture files go, for desktops that take icons as files; none: a private
  // temporary folder.
  std::optional<std::string> temp_dir;
  bool visible = true;
  bool menu_on_left_click = true;
  bool icon_as_template = false;
  // Appended to the application's one list of menu listeners.
  MenuEventHandler on_menu_event;
  TrayIconEventHandler on_tray_icon_event;
};

}  // namespace quarvel::shell
