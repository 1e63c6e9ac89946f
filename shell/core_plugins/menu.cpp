// The menu plugin: menus, submenus and items that pages build, change and show.
#include <optional>
#include <string>
#include <vector>

#include "shell/args.h"
#include "shell/core_plugins/core_plugins.h"
#include "shell/core_plugins/image.h"
#include "shell/core_plugins/menu_args.h"
#include "shell/core_plugins/menu_model.h"

namespace quarvel::shell::core {

namespace {

using NodePtr = std::shared_ptr<MenuNode>;

// Turns the JSON a page sends into menu nodes. node() builds one item and items() builds a list,
// and they call each other once per level of submenu. Neither puts anything into a menu already
// shown: the caller gets finished nodes, so a bad entry deep in the tree fails the command before
// any existing menu has changed.
class Build {
 public:
  explicit Build(const Invoke& invoke) : invoke_(invoke), menus_(Menus::of(invoke.app())) {}

  // The key stays the command's own argument name at every depth, so a fault in a nested item is
  // reported against `options` or `items`, with only the cause telling what was wrong.
  std::string fail(std::string_view key, const std::string& cause) const {
    return args::invalid_args_text(key, invoke_.command(), cause);
  }

  // A new item of `kind` from its options (an object, or null for none).
  [[nodiscard]] Result<NodePtr> node(ItemKind kind, const Json& options, std::string_view key) {
    // Null counts as an empty map, so a page may make an item with nothing but its kind.
    if (!options.is_null() && !options.is_object())
      return std::unexpected(fail(key, args::invalid_type(options, "an options map")));
    // Read in place: a copy here would copy every submenu below at each level of the tree.
    static const Json kNone = Json::object();
    const Json& opts = options.is_null() ? kNone : options;
    // An absent key gives an empty optional, not an error, so callers can tell "left out" from
    // "given but empty".
    auto text_of = [&](const char* name) -> Result<std::optional<std::string>> {
      auto it = opts.find(name);
      if (it == opts.end()) return std::optional<std::string>{};
      auto v = args::Decoder<std::optional<std::string>>::decode(*it);
      if (!v) return std::unexpected(fail(key, v.error()));
      return *v;
    };
    auto id = text_of("id");
    if (!id) return std::unexpected(id.error());
    // An id left out is fine, as make_locked makes one up. An empty one is refused here, because
    // chosen items are found again by id alone.
    if (*id && (*id)->empty()) return std::unexpected(fail(key, "a menu item id cannot be empty"));
    auto text = text_of("text");
    if (!text) return std::unexpected(text.error());
    auto accel = text_of("accelerator");
    if (!accel) return std::unexpected(accel.error());
    std::optional<Accelerator> accelerator;
    if (*accel) {
      auto parsed = parse_accelerator(**accel);
      if (!parsed) return std::unexpected(fail(key, parsed.error()));
      accelerator = *parsed;
    }
    bool enabled = true;
    // Null is treated like an absent key, so the item keeps the default and stays enabled. The
    // same holds for `checked`, `icon` and `items` below.
    if (auto it = opts.find("enabled"); it != opts.end() && !it->is_null()) {
      auto v = args::Decoder<bool>::decode(*it);
      if (!v) return std::unexpected(fail(key, v.error()));
      enabled = *v;
    }
    bool checked = false;
    if (auto it = opts.find("checked"); it != opts.end() && !it->is_null()) {
      auto v = args::Decoder<bool>::decode(*it);
      if (!v) return std::unexpected(fail(key, v.error()));
      checked = *v;
    }
    std::optional<Image> icon;
    if (auto it = opts.find("icon"); it != opts.end() && !it->is_null()) {
      auto v = image_from_json(invoke_, key, *it);
      // image_from_json already returns a whole invalid-args text, so its error goes on as it is.
      // Passing it through fail() would wrap it twice.
      if (!v) return std::unexpected(v.error());
      icon = std::move(*v);
    }
    std::string predefined;
    // Only this kind reads `item`, and it must be there. For {"Copy": null} the single key is the
    // name and its value is ignored; {"About": {}} yields "About", which is not in the table of
    // predefined items and so is refused.
    if (kind == ItemKind::predefined) {
      auto it = opts.find("item");
      if (it == opts.end()) return std::unexpected(fail(key, args::missing_field("item")));
      // "Copy", or {"Copy": null} as enumerations with data are written.
      if (it->is_string())
        predefined = it->get<std::string>();
      else if (it->is_object() && it->size() == 1)
        predefined = it->begin().key();
      else
        return std::unexpected(fail(key, args::invalid_type(*it, "a predefined item")));
      if (!known_predefined(predefined))
        return std::unexpected(
            fail(key, "the predefined item `" + predefined + "` is not available here"));
    }
    std::vector<NodePtr> children;
    // The children are built completely before this node exists. This has to stay above the lock
    // below, because each child takes that lock for itself.
    if (auto it = opts.find("items"); it != opts.end() && !it->is_null()) {
      if (kind != ItemKind::menu && kind != ItemKind::submenu)
        return std::unexpected(fail(key, "only a Menu or a Submenu holds items"));
      auto list = items(*it, key);
      if (!list) return std::unexpected(list.error());
      children = std::move(*list);
    }

    // Taken as late as possible: the mutex is not recursive, and items() above comes back into
    // node() for every new child, so holding it any earlier would deadlock on the first nested
    // item. From here on nothing can fail, so no half-filled node is left behind.
    auto guard = menus_.lock();
    auto made = menus_.make_locked(kind, std::move(*id));
    // Text from the page wins, even when empty. Without it a predefined item takes its standard
    // label, so "SelectAll" reads "Select All", and the other kinds get an empty string.
    made->text = text->value_or(
        kind == ItemKind::predefined ? predefined_text(predefined, invoke_.app()) : std::string());
    made->enabled = enabled;
    made->accelerator = accelerator;
    made->checked = checked;
    made->icon = std::move(icon);
    made->predefined = predefined;
    // The standard key is only a fallback: "Copy" without an accelerator gets Ctrl+C, while one
    // given by the page is kept.
    if (kind == ItemKind::predefined && !accelerator)
      made->accelerator = predefined_accelerator(predefined);
    made->items = std::move(children);
    // Menus::activated sends the event to this label, so it must name the page's webview, not its
    // window.
    made->owner = invoke_.caller().webview_label;
    return made;
  }

  // Items given as [rid, kind] of the page's own items, or as options of new ones, whose kind
  // follows from what they hold. One [rid, kind] alone may stand for a list of one.
  [[nodiscard]] Result<std::vector<NodePtr>> items(const Json& value, std::string_view key) {
    if (!value.is_array())
      return std::unexpected(fail(key, args::invalid_type(value, "a list of menu items")));
    std::vector<NodePtr> out;
    // A lone pair cannot be confused with a list of two items, since an entry of a list is an
    // array or an object, never a number. [7, "Check"] is one item; [[7, "Check"], [8, "Icon"]]
    // fails this test and is read entry by entry.
    if (value.size() == 2 && value[0].is_number()) {
      auto one = node_from_json(invoke_, key, value);
      if (!one) return std::unexpected(one.error());
      out.push_back(std::move(*one));
      return out;
    }
    for (const auto& entry : value) {
      if (entry.is_array()) {
        auto one = node_from_json(invoke_, key, entry);
        if (!one) return std::unexpected(one.error());
        out.push_back(std::move(*one));
        continue;
      }
      if (!entry.is_object())
        return std::unexpected(fail(key, args::invalid_type(entry, "a menu item")));
      // The order decides when several keys are present: {"items": [], "icon": 3} is a submenu,
      // and {"checked": true, "icon": 3} is a check item. Only the presence of the key counts, so
      // {"checked": null} also makes a check item, unchecked by default. An object with none of
      // these keys is a plain item.
      ItemKind kind = entry.contains("items")     ? ItemKind::submenu
                      : entry.contains("item")    ? ItemKind::predefined
                      : entry.contains("checked") ? ItemKind::check
                      : entry.contains("icon")    ? ItemKind::icon
                                                  : ItemKind::item;
      auto made = node(kind, entry, key);
      // The first bad entry ends the whole list. Nodes built before it are dropped with `out`, and
      // their weak entries in Menus simply expire.
      if (!made) return std::unexpected(made.error());
      out.push_back(std::move(*made));
    }
    return out;
  }

 private:
  const Invoke& invoke_;
  Menus& menus_;
};

// Reads the kind as a string first, so that a wrong name is answered with the list of valid ones.
[[nodiscard]] Result<ItemKind> kind_arg(const Invoke& invoke) {
  auto kind = args::get<std::string>(invoke, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto parsed = kind_from_name(*kind);
  if (!parsed) {
    static constexpr std::string_view names[] = {"Menu",    "MenuItem", "Predefined",
                                                 "Submenu", "Check",    "Icon"};
    return std::unexpected(
        args::invalid_args_text("kind", invoke.command(), args::unknown_variant(*kind, names)));
  }
  return *parsed;
}

// Answers [rid, id]. The page needs the id because it may have been made up, and it already knows
// the kind. No refresh is needed, as a new node is not yet part of any shown menu.
[[nodiscard]] Result<Json> new_item(const Invoke& invoke) {
  auto kind = kind_arg(invoke);
  if (!kind) return std::unexpected(kind.error());
  auto options = args::get_optional<Json>(invoke, "options");
  if (!options) return std::unexpected(options.error());
  auto made = Build(invoke).node(*kind, options->value_or(Json(nullptr)), "options");
  if (!made) return std::unexpected(made.error());
  return Json::array({add_resource(invoke, *made), (*made)->id});
}

// The menu of the command, which must hold items.
[[nodiscard]] Result<NodePtr> holder(const Invoke& invoke) {
  auto node = target_node(invoke);
  if (!node) return node;
  // Callers may use `items` of the returned node without checking the kind again.
  if (!(*node)->holds_items())
    return std::unexpected("a " + std::string(kind_name((*node)->item_kind)) + " holds no items");
  return node;
}

// Shared by append, prepend and insert; no position means the end. The new nodes are built first,
// then every check and the insertion happen under one lock, so either all items go in, in the
// given order, or none do.
[[nodiscard]] Result<Json> put_items(const Invoke& invoke, std::optional<std::size_t> position) {
  auto menu = holder(invoke);
  if (!menu) return std::unexpected(menu.error());
  auto items_json = args::get<Json>(invoke, "items");
  if (!items_json) return std::unexpected(items_json.error());
  // Must run before the lock is taken below, because building new items locks the same mutex.
  auto items = Build(invoke).items(*items_json, "items");
  if (!items) return std::unexpected(items.error());
  auto& menus = Menus::of(invoke.app());
  {
    auto guard = menus.lock();
    auto& list = (*menu)->items;
    // All items are checked before the list is touched, so a refusal on the last one leaves the
    // menu as it was.
    for (const auto& item : *items) {
      if (item->item_kind == ItemKind::menu)
        return std::unexpected(std::string("a Menu cannot be an item; use a Submenu"));
      // Keeps the tree free of cycles, on which the recursive walks in Menus depend: they would
      // never end otherwise. If A holds B and the page appends A to B, contains_locked(A, B) finds
      // B and the call is refused. The check and the insertion share one lock so that no other
      // command can close a loop between them. The same item appearing twice is allowed.
      if (item.get() == menu->get() ||
          (item->holds_items() && menus.contains_locked(*item, **menu)))
        return std::unexpected(std::string("a submenu cannot hold itself"));
    }
    std::size_t at = position.value_or(list.size());
    // A position equal to the size is valid and appends: with 3 items, 3 adds at the end and 4 is
    // an error.
    if (at > list.size())
      return std::unexpected("position " + std::to_string(at) + " is past the end of the " +
                             std::to_string(list.size()) + " items");
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
  }
  // refresh() takes the lock itself, so the block above must have released it first. The commands
  // that change a menu below follow the same pattern.
  menus.refresh(invoke.app());
  return Json(nullptr);
}

[[nodiscard]] Result<std::size_t> position_arg(const Invoke& invoke) {
  return args::get<std::size_t>(invoke, "position");
}

// Takes an item out of the menu's own list only; items inside its submenus are not searched. The
// item itself lives on while a handle or another menu still holds it.
[[nodiscard]] Result<Json> remove_item(const Invoke& invoke) {
  auto menu = holder(invoke);
  if (!menu) return std::unexpected(menu.error());
  auto item_json = args::get<Json>(invoke, "item");
  if (!item_json) return std::unexpected(item_json.error());
  auto item = node_from_json(invoke, "item", *item_json);
  if (!item) return std::unexpected(item.error());
  auto& menus = Menus::of(invoke.app());
  {
    auto guard = menus.lock();
    auto& list = (*menu)->items;
    // Compares the nodes, not their ids, so another item with an equal id is left alone. If the
    // same item is in the list twice, only the first place is cleared.
    auto it = std::find(list.begin(), list.end(), *item);
    if (it == list.end())
      return std::unexpected("the menu does not hold the item `" + (*item)->id + "`");
    list.erase(it);
  }
  menus.refresh(invoke.app());
  return Json(nullptr);
}

// Answers a handle on the removed item, so the page can put it elsewhere.
[[nodiscard]] Result<Json> remove_at(const Invoke& invoke) {
  auto menu = holder(invoke);
  if (!menu) return std::unexpected(menu.error());
  auto position = position_arg(invoke);
  if (!position) return std::unexpected(position.error());
  auto& menus = Menus::of(invoke.app());
  NodePtr removed;
  {
    auto guard = menus.lock();
    auto& list = (*menu)->items;
    // A position past the end answers null and is no error, unlike in put_items. Nothing changed,
    // so there is nothing to push either.
    if (*position >= list.size()) return Json(nullptr);
    // Held here so that the node outlives the erase even when the menu was its last owner.
    removed = list[*position];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(*position));
  }
  menus.refresh(invoke.app());
  return node_handle(invoke, removed);
}

// Answers one [rid, id, kind] for each direct child, in menu order. Every call adds new handles
// for the page, also for items it already holds.
[[nodiscard]] Result<Json> list_items(const Invoke& invoke) {
  auto menu = holder(invoke);
  if (!menu) return std::unexpected(menu.error());
  std::vector<NodePtr> items;
  {
    auto guard = Menus::of(invoke.app()).lock();
    // The list is copied so that the handles are made after the lock is released; the shared
    // pointers keep the items alive if another command removes them meanwhile.
    items = (*menu)->items;
  }
  Json out = Json::array();
  for (const auto& item : items) out.push_back(node_handle(invoke, item));
  return out;
}

// Looks through submenus too, so the item found need not be a direct child. The menu itself is not
// matched, and an unknown id answers null.
[[nodiscard]] Result<Json> get_item(const Invoke& invoke) {
  auto menu = holder(invoke);
  if (!menu) return std::unexpected(menu.error());
  auto id = args::get<std::string>(invoke, "id");
  if (!id) return std::unexpected(id.error());
  NodePtr found;
  {
    auto& menus = Menus::of(invoke.app());
    auto guard = menus.lock();
    found = menus.find_locked(**menu, *id);
  }
  return found ? node_handle(invoke, found) : Json(nullptr);
}

}  // namespace

// These three are defined outside this file, so they must stay out of the unnamed namespace above
// for the command table to reach them.
[[nodiscard]] Result<Json> menu_property(const Invoke& invoke);
[[nodiscard]] Result<Json> menu_placement(const Invoke& invoke);
[[nodiscard]] Result<Json> create_default_menu(const Invoke& invoke);

// Puts the plugin together. Several commands share a handler, which then tells them apart by
// invoke.command(), so a name in the table must match the one that handler tests for.
Result<Plugin> menu_plugin() {
  PluginSpec spec;
  spec.name = "menu";
  // Creates the Menus state before any command runs and sends every menu choice to it by id,
  // whichever window or tray it came from.
  spec.setup = [](const AppHandle& app) -> Result<void> {
    (void)Menus::of(app);
    app.on_menu_event(
        [](const AppHandle& a, const MenuEvent& e) { Menus::of(a).activated(a, e.id); });
    return {};
  };
  spec.on_window_event = [](const Window& window, const WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::destroyed) return;
    auto& menus = Menus::of(window.app());
    auto guard = menus.lock();
    // Without this a later window with the same label would take over the old window's menu, and
    // the map would keep that whole tree alive.
    menus.windows.erase(window.label());
  };
  spec.invoke_handler = command_table({
      {"new", new_item},
      {"append", [](const Invoke& i) { return put_items(i, std::nullopt); }},
      {"prepend", [](const Invoke& i) { return put_items(i, 0); }},
      {"insert",
       [](const Invoke& i) -> Result<Json> {
         auto position = position_arg(i);
         if (!position) return std::unexpected(position.error());
         return put_items(i, *position);
       }},
      {"remove", remove_item},
      {"remove_at", remove_at},
      {"items", list_items},
      {"get", get_item},
      {"create_default", create_default_menu},
      {"popup", menu_placement},
      {"set_as_app_menu", menu_placement},
      {"set_as_window_menu", menu_placement},
      {"set_as_windows_menu_for_nsapp", menu_placement},
      {"set_as_help_menu_for_nsapp", menu_placement},
      {"text", menu_property},
      {"set_text", menu_property},
      {"is_enabled", menu_property},
      {"set_enabled", menu_property},
      {"set_accelerator", menu_property},
      {"is_checked", menu_property},
      {"set_checked", menu_property},
      {"set_icon", menu_property},
  });
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::core
