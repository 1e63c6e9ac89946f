#pragma once

// The menus pages build: a tree of menus, submenus and items held under resource numbers, shown
// by tray icons and windows. Items are shared, not copied: an item appended to two menus is one
// item, and a change to it shows in both. Whatever changes a shown menu pushes the new menu to
// every place that shows it.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/core_plugins/resources.h"
#include "shell/menu.h"

namespace quarvel::shell::core {

// What a page hears when an item it made is chosen, and when a tray icon it made is used.
inline constexpr std::string_view kMenuEvent = "menu:activated";
inline constexpr std::string_view kTrayEvent = "tray:event";

// The kinds as pages name them: "Menu", "Submenu", "MenuItem", "Predefined", "Check", "Icon".
enum class ItemKind { menu, submenu, item, predefined, check, icon };
std::string_view kind_name(ItemKind kind);
std::optional<ItemKind> kind_from_name(std::string_view name);

struct MenuNode : Resource {
  MenuNode(ItemKind k, std::string i) : item_kind(k), id(std::move(i)) {}
  std::string_view kind() const override;

  const ItemKind item_kind;
  const std::string id;
  // The rest is guarded by the lock of Menus.
  std::string text;
  bool enabled = true;
  std::optional<Accelerator> accelerator;
  bool checked = false;
  std::optional<Image> icon;
  std::string predefined;  // which predefined item
  std::vector<std::shared_ptr<MenuNode>> items;
  // The page that made the item: it hears when the item is chosen.
  std::string owner;

  bool holds_items() const { return item_kind == ItemKind::menu || item_kind == ItemKind::submenu; }
};

// The predefined items this shell carries out, with their labels; "Separator" among them.
bool known_predefined(std::string_view name);
std::string predefined_text(std::string_view name, const AppHandle& app);
std::optional<Accelerator> predefined_accelerator(std::string_view name);

class Menus {
 public:
  // The application's menus (managed by the menu plugin, made on first use).
  static Menus& of(const AppHandle& app);

  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }

  // The rest expects the lock held.
  std::shared_ptr<MenuNode> make_locked(ItemKind kind, std::optional<std::string> id);
  bool contains_locked(const MenuNode& menu, const MenuNode& item) const;
  // Depth first; none when the tree holds no item with that id.
  std::shared_ptr<MenuNode> find_locked(const MenuNode& menu, std::string_view id) const;
  Menu render_locked(const MenuNode& root, const AppHandle& app) const;

  // Where menus show, by tray id and by window label, and the application's menu.
  std::map<std::string, std::shared_ptr<MenuNode>, std::less<>> trays;
  std::map<std::string, std::shared_ptr<MenuNode>, std::less<>> windows;
  std::shared_ptr<MenuNode> app_menu;

  // Takes the lock itself: pushes every shown menu again, as it is now.
  void refresh(const AppHandle& app);
  // A menu item was chosen: check items flip, predefined items act, and the pages that made
  // items of that id get the event "menu:activated" with {"id": id}.
  void activated(const AppHandle& app, const std::string& id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::weak_ptr<MenuNode>>> by_id_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quarvel::shell::core
