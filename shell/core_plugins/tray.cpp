// The tray plugin: tray icons that pages create and change, with menus from the menu plugin.
// A page's number for an icon is a handle: closing it leaves the icon in place; removing the
// icon by its id takes it away.
#include <atomic>
#include <string>

#include "shell/args.h"
#include "shell/core_plugins/core_plugins.h"
#include "shell/core_plugins/image.h"
#include "shell/core_plugins/menu_args.h"
#include "shell/core_plugins/menu_model.h"

namespace quarvel::shell::core {

namespace {

// Holds the icon's id, not the icon. Several handles, even from different pages, can therefore
// name one icon, and each command looks the icon up afresh.
struct TrayResource : Resource {
  explicit TrayResource(std::string i) : id(std::move(i)) {}
  std::string_view kind() const override { return "tray icon"; }
  const std::string id;
};

struct TrayIds {
  // Atomic, so overlapping calls that increment it get different numbers.
  std::atomic<std::uint64_t> next{1};
};

std::string_view event_type(TrayIconEvent::Kind kind) {
  switch (kind) {
    case TrayIconEvent::Kind::click:
      return "Click";
    case TrayIconEvent::Kind::double_click:
      return "DoubleClick";
    case TrayIconEvent::Kind::enter:
      return "Enter";
    case TrayIconEvent::Kind::move:
      return "Move";
    case TrayIconEvent::Kind::leave:
      return "Leave";
  }
  return "";
}

// Every event carries its type, id and position. A click adds the button and its state, a double
// click only the button, and the other kinds neither.
Json event_json(const TrayIconEvent& e) {
  Json out{{"type", event_type(e.kind)},
           {"id", e.id},
           {"position", {{"x", e.position.x}, {"y", e.position.y}}}};
  if (e.kind == TrayIconEvent::Kind::click || e.kind == TrayIconEvent::Kind::double_click) {
    // Anything that is neither left nor right is reported as "Middle".
    out["button"] = e.button == MouseButton::left    ? "Left"
                    : e.button == MouseButton::right ? "Right"
                                                     : "Middle";
  }
  if (e.kind == TrayIconEvent::Kind::click)
    out["buttonState"] = e.button_state == MouseButtonState::up ? "Up" : "Down";
  return out;
}

// Goes from the page's number to the handle, then from the handle's id to the live icon. The
// second step can fail while the number is still valid, because remove_by_id leaves existing
// handles in their tables.
[[nodiscard]] Result<TrayIcon> tray_of(const Invoke& invoke) {
  auto handle = resource_arg<TrayResource>(invoke, "rid", "tray icon");
  if (!handle) return std::unexpected(handle.error());
  auto tray = invoke.app().tray_by_id((*handle)->id);
  if (!tray) return std::unexpected("tray icon `" + (*handle)->id + "` not found");
  return *tray;
}

// A menu for a tray: a Menu or a Submenu of the page, rendered as it is now.
[[nodiscard]] Result<std::shared_ptr<MenuNode>> tray_menu(const Invoke& invoke,
                                                          std::string_view key, const Json& value) {
  auto node = node_from_json(invoke, key, value);
  if (!node) return node;
  // Only nodes that can hold items are accepted; a single menu item has nothing to open and is
  // refused by its kind name.
  if (!(*node)->holds_items())
    return std::unexpected(args::invalid_args_text(
        key, invoke.command(),
        "a tray shows a Menu or a Submenu, not a " + std::string(kind_name((*node)->item_kind))));
  return node;
}

// Reads one field of the options map. An absent field is an empty optional and not an error, which
// leaves the default to the caller; a field of the wrong type fails under the argument name
// "options".
template <class T>
[[nodiscard]] Result<std::optional<T>> option(const Invoke& invoke, const Json& options,
                                              const char* name) {
  auto it = options.find(name);
  if (it == options.end()) return std::optional<T>{};
  auto v = args::Decoder<std::optional<T>>::decode(*it);
  if (!v) return std::unexpected(args::invalid_args_text("options", invoke.command(), v.error()));
  return *v;
}

// Reads and checks all options first, then renders the menu, creates the icon and only at the end
// records the menu and adds the handle. A failure on the way therefore leaves neither a menu
// record nor a handle behind.
[[nodiscard]] Result<Json> new_tray(const Invoke& invoke) {
  auto opts = args::get_optional<Json>(invoke, "options");
  if (!opts) return std::unexpected(opts.error());
  // Without options the command works on an empty map, so every field below takes its absent path.
  const Json options = opts->value_or(Json::object());
  if (!options.is_object())
    return std::unexpected(args::invalid_args_text("options", invoke.command(),
                                                   args::invalid_type(options, "an options map")));
  auto app = invoke.app();

  TrayIconConfig config;
  auto id = option<std::string>(invoke, options, "id");
  if (!id) return std::unexpected(id.error());
  if (!app.try_state<TrayIds>()) app.manage_new<TrayIds>();
  // The argument of value_or is evaluated even when an id was given, so the counter moves on with
  // every call that gets this far: after a first tray with its own id, a second one without gets
  // number 2.
  config.id = id->value_or("quarvel-tray-" + std::to_string(app.state<TrayIds>().next++));
  // An explicit null counts as no icon, like an absent field.
  if (auto it = options.find("icon"); it != options.end() && !it->is_null()) {
    auto icon = image_from_json(invoke, "options", *it);
    if (!icon) return std::unexpected(icon.error());
    config.icon = std::move(*icon);
  }
  auto tooltip = option<std::string>(invoke, options, "tooltip");
  if (!tooltip) return std::unexpected(tooltip.error());
  config.tooltip = std::move(*tooltip);
  auto title = option<std::string>(invoke, options, "title");
  if (!title) return std::unexpected(title.error());
  config.title = std::move(*title);
  auto temp_dir = option<std::string>(invoke, options, "tempDirPath");
  if (!temp_dir) return std::unexpected(temp_dir.error());
  config.temp_dir = std::move(*temp_dir);
  // Two names for one setting. The later one wins when both are present: true for the first and
  // false for the second gives false. When both are absent, the config keeps its own default.
  for (const char* name : {"menuOnLeftClick", "showMenuOnLeftClick"}) {
    auto on = option<bool>(invoke, options, name);
    if (!on) return std::unexpected(on.error());
    if (*on) config.menu_on_left_click = **on;
  }
  auto as_template = option<bool>(invoke, options, "iconAsTemplate");
  if (!as_template) return std::unexpected(as_template.error());
  config.icon_as_template = as_template->value_or(false);

  std::shared_ptr<MenuNode> menu;
  auto& menus = Menus::of(app);
  if (auto it = options.find("menu"); it != options.end() && !it->is_null()) {
    auto node = tray_menu(invoke, "options", *it);
    if (!node) return std::unexpected(node.error());
    menu = *node;
    // The lock is needed for render_locked and ends with this block, so it is not held while the
    // icon is created below.
    auto guard = menus.lock();
    config.menu = menus.render_locked(*menu, app);
  }
  // The label is captured by value because the callback outlives this call. Events go to the page
  // that created the icon, even if other pages later obtain handles to it, and a failed delivery
  // is ignored.
  config.on_tray_icon_event = [page = invoke.caller().webview_label](const AppHandle& a,
                                                                     const TrayIconEvent& e) {
    (void)a.emit_to(page, kTrayEvent, event_json(e));
  };
  // Copied before the config is moved away in the next statement; the id is still needed for the
  // menu record and the handle.
  const std::string tray_id = config.id;
  auto made = app.create_tray(std::move(config));
  if (!made) return std::unexpected(made.error());
  if (menu) {
    auto guard = menus.lock();
    menus.trays[tray_id] = menu;
  }
  // The page receives a pair: the number of its handle and the icon's id, which it may not know if
  // the id was generated here.
  return Json::array({add_resource(invoke, std::make_shared<TrayResource>(tray_id)), tray_id});
}

[[nodiscard]] Result<Json> get_by_id(const Invoke& invoke) {
  auto id = args::get<std::string>(invoke, "id");
  if (!id) return std::unexpected(id.error());
  // An unknown id is answered with null, not an error, so a page can use this to test whether an
  // icon exists.
  if (!invoke.app().tray_by_id(*id)) return Json(nullptr);
  // Each successful call adds a new handle with a new number, even for an icon the page already
  // holds.
  return Json(add_resource(invoke, std::make_shared<TrayResource>(*id)));
}

[[nodiscard]] Result<Json> remove_by_id(const Invoke& invoke) {
  auto id = args::get<std::string>(invoke, "id");
  if (!id) return std::unexpected(id.error());
  if (!invoke.app().tray_by_id(*id)) return std::unexpected("tray icon `" + *id + "` not found");
  // The menu record is erased only after the removal succeeded, so an icon that stays also keeps
  // its record.
  auto removed = invoke.app().remove_tray(*id);
  if (!removed) return std::unexpected(removed.error());
  auto& menus = Menus::of(invoke.app());
  auto guard = menus.lock();
  menus.trays.erase(*id);
  return Json(nullptr);
}

Result<Json> set_menu(const Invoke& invoke) {
  auto tray = tray_of(invoke);
  if (!tray) return std::unexpected(tray.error());
  auto value = args::get_optional<Json>(invoke, "menu");
  if (!value) return std::unexpected(value.error());
  auto app = invoke.app();
  auto& menus = Menus::of(app);
  // No menu given means the current one is taken off. The record follows only when the tray has
  // accepted the change.
  if (!*value) {
    if (auto r = tray->set_menu(std::nullopt); !r) return std::unexpected(r.error());
    auto guard = menus.lock();
    menus.trays.erase(tray->id());
    return Json(nullptr);
  }
  auto node = tray_menu(invoke, "menu", **value);
  if (!node) return std::unexpected(node.error());
  Menu shown;
  {
    auto guard = menus.lock();
    shown = menus.render_locked(**node, app);
  }
  if (auto r = tray->set_menu(std::move(shown)); !r) return std::unexpected(r.error());
  auto guard = menus.lock();
  menus.trays[tray->id()] = *node;
  return Json(nullptr);
}

Result<Json> set_icon(const Invoke& invoke) {
  auto tray = tray_of(invoke);
  if (!tray) return std::unexpected(tray.error());
  auto icon = image_arg(invoke, "icon");
  if (!icon) return std::unexpected(icon.error());
  return done(tray->set_icon(std::move(*icon)));
}

// Builds a command that passes one argument to one TrayIcon method; the key and the method pointer
// are captured by value.
template <class T>
Command setter(const char* key, Result<void> (TrayIcon::*apply)(T) const) {
  return [key, apply](const Invoke& invoke) -> Result<Json> {
    auto tray = tray_of(invoke);
    if (!tray) return std::unexpected(tray.error());
    Result<T> value;
    // The two cases decode differently: a bool is required, while the other types are optionals
    // whose inner type is decoded and whose absence reaches the method as an empty value. The
    // branch must be constexpr because bool has no value_type.
    if constexpr (std::is_same_v<T, bool>) {
      value = args::get<bool>(invoke, key);
    } else {
      auto v = args::get_optional<typename T::value_type>(invoke, key);
      if (!v) return std::unexpected(v.error());
      value = std::move(*v);
    }
    // Catches a missing or malformed bool; the optional branch has already returned its own error.
    if (!value) return std::unexpected(value.error());
    return done(((*tray).*apply)(std::move(*value)));
  };
}

// Template icons are drawn by one desktop system in its menu bar's colours; elsewhere the flag
// changes nothing, and the icon is shown as it is.
[[nodiscard]] Result<Json> set_icon_as_template(const Invoke& invoke) {
  // The handle and the flag are still checked, so a stale number or a wrong type fails here as in
  // the other commands.
  auto tray = tray_of(invoke);
  if (!tray) return std::unexpected(tray.error());
  auto flag = args::get<bool>(invoke, "asTemplate");
  if (!flag) return std::unexpected(flag.error());
  return Json(nullptr);
}

[[nodiscard]] Result<Json> set_icon_with_as_template(const Invoke& invoke) {
  // The flag is checked before the icon is touched, so a malformed call changes nothing.
  auto flag = args::get<bool>(invoke, "asTemplate");
  if (!flag) return std::unexpected(flag.error());
  return set_icon(invoke);
}

}  // namespace

Result<Plugin> tray_plugin() {
  PluginSpec spec;
  spec.name = "tray";
  // The text given to setter is the argument's name in the page's call, which can differ from the
  // command's: set_temp_dir_path reads "path" and set_show_menu_on_left_click reads "onLeft".
  spec.invoke_handler = command_table({
      {"new", new_tray},
      {"get_by_id", get_by_id},
      {"remove_by_id", remove_by_id},
      {"set_menu", set_menu},
      {"set_icon", set_icon},
      {"set_tooltip", setter<std::optional<std::string>>("tooltip", &TrayIcon::set_tooltip)},
      {"set_title", setter<std::optional<std::string>>("title", &TrayIcon::set_title)},
      {"set_temp_dir_path", setter<std::optional<std::string>>("path", &TrayIcon::set_temp_dir)},
      {"set_visible", setter<bool>("visible", &TrayIcon::set_visible)},
      {"set_show_menu_on_left_click", setter<bool>("onLeft", &TrayIcon::set_menu_on_left_click)},
      {"set_icon_as_template", set_icon_as_template},
      {"set_icon_with_as_template", set_icon_with_as_template},
  });
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::core
