/*
 * Keeps the tree of menu nodes and carries it to and from the desktop. Pages change nodes under
 * one mutex; refresh() then renders each shown tree into plain Menu values under that lock and
 * hands them to trays and windows after releasing it. A choice comes back as an id, which
 * activated() resolves through an index of weak pointers to flip check items, tell the pages and
 * run predefined actions. The methods ending in _locked expect the caller to hold the lock, while
 * refresh() and activated() take it themselves and must be called without it.
 */
#include "shell/core_plugins/menu_model.h"

#include <algorithm>
#include <array>
#include <utility>

#include "log/log.h"

namespace quarvel::shell::core {

namespace {

// Read in both directions by kind_name and kind_from_name, so each name must be unique. Pages send
// these exact strings.
constexpr std::array<std::pair<ItemKind, std::string_view>, 6> kKinds{{
    {ItemKind::menu, "Menu"},
    {ItemKind::submenu, "Submenu"},
    {ItemKind::item, "MenuItem"},
    {ItemKind::predefined, "Predefined"},
    {ItemKind::check, "Check"},
    {ItemKind::icon, "Icon"},
}};

// One row of the table below. An empty accelerator means the item has no key of its own.
struct Predefined {
  std::string_view name;
  std::string_view text;  // empty: made from the product name
  std::string_view accelerator;
};

// What each predefined item does when chosen is in act().
constexpr std::array<Predefined, 14> kPredefined{{
    {"Separator", "", ""},
    {"Copy", "Copy", "Ctrl+C"},
    {"Cut", "Cut", "Ctrl+X"},
    {"Paste", "Paste", "Ctrl+V"},
    {"SelectAll", "Select All", "Ctrl+A"},
    {"Undo", "Undo", "Ctrl+Z"},
    {"Redo", "Redo", "Ctrl+Shift+Z"},
    {"Minimize", "Minimize", ""},
    {"Maximize", "Maximize", ""},
    {"Fullscreen", "Toggle Full Screen", "F11"},
    {"Hide", "Hide", ""},
    {"ShowAll", "Show All", ""},
    {"CloseWindow", "Close Window", "Ctrl+W"},
    {"Quit", "", "Ctrl+Q"},
}};

const Predefined* predefined_of(std::string_view name) {
  for (const auto& p : kPredefined)
    if (p.name == name) return &p;
  return nullptr;
}

// A window whose focus cannot be read counts as not focused, so the result may be empty while
// windows are open.
std::optional<Window> focused_window(const AppHandle& app) {
  for (auto& w : app.windows())
    if (w.is_focused().value_or(false)) return w;
  return std::nullopt;
}

// Editing goes to the page that has the focus, as the keyboard's would.
void edit(const AppHandle& app, std::string_view command) {
  if (auto w = focused_window(app))
    (void)w->eval("document.execCommand(\"" + std::string(command) + "\")");
}

// Runs one predefined item by its table name. A name with no branch here, such as "Separator",
// does nothing.
void act(const AppHandle& app, std::string_view name) {
  if (name == "Quit") return app.request_exit();
  if (name == "Copy") return edit(app, "copy");
  if (name == "Cut") return edit(app, "cut");
  if (name == "Paste") return edit(app, "paste");
  if (name == "SelectAll") return edit(app, "selectAll");
  if (name == "Undo") return edit(app, "undo");
  if (name == "Redo") return edit(app, "redo");
  // Handled before the focus is looked up, because it must also work when every window is hidden
  // and none has the focus.
  if (name == "ShowAll") {
    for (auto& w : app.windows()) (void)w.show();
    return;
  }
  auto w = focused_window(app);
  if (!w) return;
  if (name == "Minimize") (void)w->minimize();
  // Works as a toggle. If the state cannot be read it counts as not maximized, so the window is
  // maximized.
  if (name == "Maximize")
    (void)(w->is_maximized().value_or(false) ? w->unmaximize() : w->maximize());
  if (name == "Fullscreen") (void)w->set_fullscreen(!w->is_fullscreen().value_or(false));
  if (name == "Hide") (void)w->hide();
  if (name == "CloseWindow") (void)w->close();
}

}  // namespace

std::string_view kind_name(ItemKind kind) {
  for (const auto& [k, name] : kKinds)
    if (k == kind) return name;
  return "";
}

std::optional<ItemKind> kind_from_name(std::string_view name) {
  for (const auto& [k, n] : kKinds)
    if (n == name) return k;
  return std::nullopt;
}

std::string_view MenuNode::kind() const {
  return kind_name(item_kind);
}

bool known_predefined(std::string_view name) {
  return predefined_of(name) != nullptr;
}

std::string predefined_text(std::string_view name, const AppHandle& app) {
  const auto* p = predefined_of(name);
  if (p == nullptr) return "";
  // Built from the configuration: a product named Notes gives "Quit Notes". The table row for it
  // is empty, as is the one for "Separator".
  if (name == "Quit") return "Quit " + app.config().product_name;
  return std::string(p->text);
}

// No value means either an unknown name or an item without a key, such as "Minimize".
std::optional<Accelerator> predefined_accelerator(std::string_view name) {
  const auto* p = predefined_of(name);
  if (p == nullptr || p->accelerator.empty()) return std::nullopt;
  auto parsed = parse_accelerator(p->accelerator);
  if (!parsed) return std::nullopt;
  return *parsed;
}

Menus& Menus::of(const AppHandle& app) {
  if (auto found = app.try_state<Menus>()) return *found;
  app.manage_new<Menus>();
  return app.state<Menus>();
}

// Every node must be made here, since an item missing from by_id_ is never found when it is
// chosen. Ids need not be unique: items with the same id share one list.
std::shared_ptr<MenuNode> Menus::make_locked(ItemKind kind, std::optional<std::string> id) {
  // Ids the page leaves out are made up so that no two items share one by accident.
  std::string chosen = id ? std::move(*id) : "quarvel-menu-" + std::to_string(next_id_++);
  auto node = std::make_shared<MenuNode>(kind, chosen);
  auto& known = by_id_[chosen];
  // Dead entries are cleared whenever an id is used again, so a page that keeps remaking an item
  // with a fixed id does not grow the list without end.
  std::erase_if(known, [](const std::weak_ptr<MenuNode>& w) { return w.expired(); });
  known.push_back(node);
  return node;
}

// Searches all levels below `menu` by node, not by id. It does not report `menu` as containing
// itself, so put_items compares those two separately.
bool Menus::contains_locked(const MenuNode& menu, const MenuNode& item) const {
  for (const auto& child : menu.items) {
    if (child.get() == &item) return true;
    if (child->holds_items() && contains_locked(*child, item)) return true;
  }
  return false;
}

// A match is returned before the later siblings are looked at, so with duplicate ids the first in
// display order wins.
std::shared_ptr<MenuNode> Menus::find_locked(const MenuNode& menu, std::string_view id) const {
  for (const auto& child : menu.items) {
    if (child->id == id) return child;
    if (child->holds_items())
      if (auto inner = find_locked(*child, id)) return inner;
  }
  return nullptr;
}

// Renders the children of `root`, not root itself, so a submenu shown as a popup appears without
// its own label. The result shares no nodes with the tree and can be used after the lock is
// released.
Menu Menus::render_locked(const MenuNode& root, const AppHandle& app) const {
  Menu out;
  for (const auto& node : root.items) {
    if (node->item_kind == ItemKind::predefined && node->predefined == "Separator") {
      out.entries.emplace_back(Separator{});
      continue;
    }
    MenuItem item;
    item.id = node->id;
    item.text = node->text;
    item.enabled = node->enabled;
    item.accelerator = node->accelerator;
    // Only a check item passes on its state and only an icon item its image; for other kinds a
    // stored value stays out of the rendered menu.
    if (node->item_kind == ItemKind::check) item.checked = node->checked;
    if (node->item_kind == ItemKind::icon) item.icon = node->icon;
    if (node->item_kind == ItemKind::submenu)
      item.submenu = std::make_shared<const Menu>(render_locked(*node, app));
    out.entries.emplace_back(std::move(item));
  }
  return out;
}

// Works in two steps: a snapshot under the lock, then the pushes without it. Pushing waits on the
// main thread, which may itself be waiting for this lock in activated().
void Menus::refresh(const AppHandle& app) {
  std::vector<std::pair<std::string, Menu>> trays_now;
  std::vector<std::pair<std::string, Menu>> windows_now;
  {
    auto guard = lock();
    for (const auto& [id, root] : trays) trays_now.emplace_back(id, render_locked(*root, app));
    // The application's menu shows in every window that has none of its own.
    std::optional<Menu> app_now;
    // Rendered once and copied for each window that uses it. A window with no menu of its own,
    // when there is no application menu either, is not touched.
    if (app_menu) app_now = render_locked(*app_menu, app);
    for (const auto& w : app.windows()) {
      auto own = windows.find(w.label());
      if (own != windows.end())
        windows_now.emplace_back(w.label(), render_locked(*own->second, app));
      else if (app_now)
        windows_now.emplace_back(w.label(), *app_now);
    }
  }
  // A tray that no longer exists is skipped.
  for (auto& [id, menu] : trays_now)
    if (auto tray = app.tray_by_id(id)) (void)tray->set_menu(std::move(menu));
  for (auto& [label, menu] : windows_now) {
    // The lambda borrows the loop's variables, so it has to finish before this call returns. A
    // failure is only logged, and the remaining windows still get their menus.
    auto shown = app.run_on_main(
        [&app, &label, &menu] { return app.backend().set_window_menu(label, std::move(menu)); });
    if (!shown)
      log::debug("menu", "A window's menu was not shown",
                 {log::field("window", label), log::field("error", shown.error())});
  }
}

// Handles every live item with this id, not just the one clicked, since only the id comes back. If
// two pages each made a check item called "wrap", one click flips both and tells both pages.
void Menus::activated(const AppHandle& app, const std::string& id) {
  std::vector<std::shared_ptr<MenuNode>> hit;
  std::vector<std::string> actions;
  std::vector<std::string> told;
  bool flipped = false;
  {
    auto guard = lock();
    // An id that was not made through make_locked has no entry and is ignored.
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    for (const auto& weak : it->second) {
      auto node = weak.lock();
      if (!node) continue;
      if (node->item_kind == ItemKind::check) {
        node->checked = !node->checked;
        flipped = true;
      }
      if (node->item_kind == ItemKind::predefined) actions.push_back(node->predefined);
      // A page that owns several items with this id still hears the event once.
      if (!node->owner.empty() && std::find(told.begin(), told.end(), node->owner) == told.end())
        told.push_back(node->owner);
      hit.push_back(std::move(node));
    }
  }
  // Runs without the lock, as refresh() below takes it again. Pages are told before the actions
  // run, so the event for "Quit" is sent before the exit is requested.
  for (const auto& page : told) (void)app.emit_to(page, kMenuEvent, Json{{"id", id}});
  for (const auto& name : actions) act(app, name);
  if (flipped) refresh(app);
}

}  // namespace quarvel::shell::core
