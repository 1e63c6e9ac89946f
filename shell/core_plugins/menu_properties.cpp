// The menu plugin's item properties, where menus show, and the default menu.
#include <initializer_list>
#include <string>
#include <vector>

#include "shell/args.h"
#include "shell/core_plugins/geometry_args.h"
#include "shell/core_plugins/image.h"
#include "shell/core_plugins/menu_args.h"
#include "shell/core_plugins/menu_model.h"

namespace quarvel::shell::core {

namespace {

using NodePtr = std::shared_ptr<MenuNode>;

// Lets a node through only if its kind is in `kinds`. A failed lookup passes unchanged, so callers
// can wrap the lookup directly and check for errors once.
[[nodiscard]] Result<NodePtr> of_kind(Result<NodePtr> node, std::string_view command,
                                      const std::vector<ItemKind>& kinds) {
  if (!node) return node;
  for (auto k : kinds)
    if ((*node)->item_kind == k) return node;
  return std::unexpected(std::string(command) + " is not available on a " +
                         std::string(kind_name((*node)->item_kind)));
}

// The window a command names with `window`, else the caller's own.
[[nodiscard]] Result<Window> window_arg(const Invoke& invoke) {
  auto label = args::get_optional<std::string>(invoke, "window");
  if (!label) return std::unexpected(label.error());
  // Named by window label, whereas resources are looked up by webview label; the two are not
  // interchangeable.
  std::string name = label->value_or(invoke.caller().window_label);
  auto window = invoke.app().get_window(name);
  if (!window) return std::unexpected("window `" + name + "` not found");
  return *window;
}

// The menu of a placement command: `rid`, with `kind` when the page gives it.
[[nodiscard]] Result<NodePtr> placed_menu(const Invoke& invoke,
                                          const std::vector<ItemKind>& kinds) {
  auto kind = args::get_optional<Json>(invoke, "kind");
  if (!kind) return std::unexpected(kind.error());
  Result<NodePtr> node;
  // With a kind the pair is checked as in other commands. Without one the number alone is looked
  // up, and of_kind below still rejects a node the command cannot use.
  if (*kind) {
    node = target_node(invoke);
  } else {
    auto rid = args::get<ResourceId>(invoke, "rid");
    if (!rid) return std::unexpected(rid.error());
    node = Resources::of(invoke.app())
               .get<MenuNode>(invoke.caller().webview_label, *rid, "menu or menu item");
    if (!node)
      return std::unexpected(args::invalid_args_text("rid", invoke.command(), node.error()));
  }
  return of_kind(std::move(node), invoke.command(), kinds);
}

// Null when nothing was set before. Otherwise the replaced menu comes back as [rid, id] on a new
// handle, so the page can restore it later; the kind is left out because these commands accept
// only a Menu.
Json previous_handle(const Invoke& invoke, const NodePtr& previous) {
  if (!previous) return nullptr;
  return Json::array({add_resource(invoke, previous), previous->id});
}

}  // namespace

// Serves all the getters and setters, telling them apart by command name. Each runs in the same
// order: check the kind, read the arguments, change the node under the lock, refresh.
[[nodiscard]] Result<Json> menu_property(const Invoke& invoke) {
  const std::string& cmd = invoke.command();
  using K = ItemKind;
  // The default fits `text` and `set_text`; the lines below narrow it for the others. A top-level
  // Menu is in none of the lists, as it shows no label, and a predefined item cannot be disabled
  // or given another key.
  std::vector<ItemKind> kinds = {K::submenu, K::item, K::predefined, K::check, K::icon};
  if (cmd == "is_enabled" || cmd == "set_enabled") kinds = {K::submenu, K::item, K::check, K::icon};
  if (cmd == "set_accelerator") kinds = {K::item, K::check, K::icon};
  if (cmd == "is_checked" || cmd == "set_checked") kinds = {K::check};
  if (cmd == "set_icon") kinds = {K::icon};
  auto node = of_kind(target_node(invoke), cmd, kinds);
  if (!node) return std::unexpected(node.error());
  auto& menus = Menus::of(invoke.app());
  // Getters return from here under the lock, so the code below deals with setters only.
  if (cmd == "text" || cmd == "is_enabled" || cmd == "is_checked") {
    auto guard = menus.lock();
    if (cmd == "text") return Json((*node)->text);
    if (cmd == "is_enabled") return Json((*node)->enabled);
    return Json((*node)->checked);
  }
  // Read every argument before anything changes.
  std::optional<std::string> text;
  // Shared by set_enabled and set_checked, as one command sets only one of them.
  std::optional<bool> flag;
  std::optional<Accelerator> accelerator;
  std::optional<Image> icon;
  if (cmd == "set_text") {
    auto v = args::get<std::string>(invoke, "text");
    if (!v) return std::unexpected(v.error());
    text = std::move(*v);
  } else if (cmd == "set_enabled" || cmd == "set_checked") {
    auto v = args::get<bool>(invoke, cmd == "set_enabled" ? "enabled" : "checked");
    if (!v) return std::unexpected(v.error());
    flag = *v;
  } else if (cmd == "set_accelerator") {
    // Leaving the accelerator out is not an error: the optional stays empty and the assignment
    // below removes the item's key. set_icon clears the icon in the same way.
    auto v = args::get_optional<std::string>(invoke, "accelerator");
    if (!v) return std::unexpected(v.error());
    if (*v) {
      auto parsed = parse_accelerator(**v);
      if (!parsed)
        return std::unexpected(args::invalid_args_text("accelerator", cmd, parsed.error()));
      accelerator = *parsed;
    }
  } else if (cmd == "set_icon") {
    auto v = image_arg(invoke, "icon");
    if (!v) return std::unexpected(v.error());
    icon = std::move(*v);
  }
  {
    auto guard = menus.lock();
    MenuNode& n = **node;
    // Dereferencing is fine here, because the branch above for the same command either filled the
    // value or returned.
    if (cmd == "set_text") n.text = std::move(*text);
    if (cmd == "set_enabled") n.enabled = *flag;
    if (cmd == "set_checked") n.checked = *flag;
    if (cmd == "set_accelerator") n.accelerator = accelerator;
    if (cmd == "set_icon") n.icon = std::move(icon);
  }
  // Needed even if the item is not shown anywhere, since a node does not know which menus hold it.
  // All shown menus are pushed again.
  menus.refresh(invoke.app());
  return Json(nullptr);
}

// Covers three groups: showing a popup, setting the menu of the application or a window, and the
// roles that only check their argument. Any command not named in the two branches ends up in the
// last group.
[[nodiscard]] Result<Json> menu_placement(const Invoke& invoke) {
  const std::string& cmd = invoke.command();
  using K = ItemKind;
  auto& menus = Menus::of(invoke.app());
  if (cmd == "popup") {
    auto menu = placed_menu(invoke, {K::menu, K::submenu});
    if (!menu) return std::unexpected(menu.error());
    auto window = window_arg(invoke);
    if (!window) return std::unexpected(window.error());
    std::optional<PhysicalPosition> at;
    auto at_json = args::get_optional<Json>(invoke, "at");
    if (!at_json) return std::unexpected(at_json.error());
    if (*at_json) {
      // The window is passed along because the position is read in relation to it, so it must be
      // resolved first.
      auto point = position_from_json(invoke, "at", **at_json, *window);
      if (!point) return std::unexpected(point.error());
      at = *point;
    }
    Menu shown;
    {
      auto guard = menus.lock();
      // A popup is a snapshot: it is not recorded in Menus, so later changes to its items do not
      // reach it while it is open.
      shown = menus.render_locked(**menu, invoke.app());
    }
    auto app = invoke.app();
    auto label = window->label();
    // The lambda refers to locals of this block, so run_on_main must have run it before returning.
    // The lock is already released by then, leaving the main thread free to take it.
    auto popped =
        app.run_on_main([&] { return app.backend().popup_menu(label, std::move(shown), at); });
    if (!popped) return std::unexpected(popped.error());
    return Json(nullptr);
  }
  if (cmd == "set_as_app_menu" || cmd == "set_as_window_menu") {
    // A Submenu is refused here, although popup accepts one.
    auto menu = placed_menu(invoke, {K::menu});
    if (!menu) return std::unexpected(menu.error());
    NodePtr previous;
    if (cmd == "set_as_app_menu") {
      auto guard = menus.lock();
      previous = std::exchange(menus.app_menu, *menu);
    } else {
      // Resolved before the lock and before the map is touched, so an unknown window leaves no
      // entry behind.
      auto window = window_arg(invoke);
      if (!window) return std::unexpected(window.error());
      auto guard = menus.lock();
      // A window without its own menu gets an empty slot here, which the exchange fills under the
      // same lock. refresh() dereferences every entry, so a null must never remain in the map.
      auto& slot = menus.windows[window->label()];
      previous = std::exchange(slot, *menu);
    }
    // Shows the new menu at once. A new application menu reaches only the windows without their
    // own.
    menus.refresh(invoke.app());
    return previous_handle(invoke, previous);
  }
  // The menu bar roles of one desktop system; this one has no such roles, so there is nothing
  // to do beyond checking the submenu.
  auto menu = placed_menu(invoke, {K::submenu});
  if (!menu) return std::unexpected(menu.error());
  return Json(nullptr);
}

// Builds the standard menu and answers [rid, id] but does not show it; the page places it with
// another command. The nodes are ordinary ones owned by the calling page, which can change them
// and hears when they are chosen.
[[nodiscard]] Result<Json> create_default_menu(const Invoke& invoke) {
  auto& menus = Menus::of(invoke.app());
  NodePtr root;
  {
    // Held for the whole build, because the helpers below call make_locked. None of them may call
    // anything that takes the lock again.
    auto guard = menus.lock();
    auto make = [&](ItemKind kind, std::string text) {
      auto node = menus.make_locked(kind, std::nullopt);
      node->text = std::move(text);
      node->owner = invoke.caller().webview_label;
      return node;
    };
    // Sets the same label and key that Build::node would choose for a predefined item without
    // options.
    auto predefined = [&](std::string_view name) {
      auto node = menus.make_locked(ItemKind::predefined, std::nullopt);
      node->predefined = std::string(name);
      node->owner = invoke.caller().webview_label;
      node->text = predefined_text(name, invoke.app());
      node->accelerator = predefined_accelerator(name);
      return node;
    };
    auto submenu = [&](std::string text, std::initializer_list<std::string_view> items) {
      auto node = make(ItemKind::submenu, std::move(text));
      for (auto name : items) node->items.push_back(predefined(name));
      return node;
    };
    root = make(ItemKind::menu, "");
    // Each entry is a node of its own, so the two "CloseWindow" items have different ids. The
    // initializers run in order, so in a fresh application the root is quarvel-menu-1, File is
    // quarvel-menu-2 and its three items take 3 to 5; the 21 nodes together use 1 to 21.
    root->items = {
        submenu("File", {"CloseWindow", "Separator", "Quit"}),
        submenu("Edit",
                {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "Separator", "SelectAll"}),
        submenu("View", {"Fullscreen"}),
        submenu("Window", {"Minimize", "Maximize", "Separator", "CloseWindow"}),
    };
  }
  return Json::array({add_resource(invoke, root), root->id});
}

}  // namespace quarvel::shell::core
