// The tray: an indicator with a menu, its picture written to a private icon folder.
#include "platform/path_text.h"
#include "shell/backends/gtk/bridge.h"
#include "shell/backends/gtk/gtk_backend_impl.h"

namespace quarvel::shell::gtk {

namespace {

// Whether a tray host (a StatusNotifier watcher) listens on the session bus. Without one the
// indicator falls back to the toolkit's own status icon, and that fallback brings the whole
// program down a few seconds later; the tray is then reported as unavailable instead.
bool tray_host_present() {
  GErrorPtr error;
  GObjectRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return false;
  GVariantRef reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, error.out()));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

}  // namespace

TrayRec* GtkBackend::find_tray(const std::string& id) {
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second.get();
}

Result<void> GtkBackend::no_tray(const std::string& id) {
  return std::unexpected("tray icon `" + id + "` not found");
}

// The indicator takes icons by name from a theme folder: each new picture gets a new name, as
// hosts cache icons by name.
Result<void> GtkBackend::apply_icon(TrayRec& t, const std::optional<Image>& icon,
                                    const std::string& title) {
  t.icon = icon;
  GObjectRef<GdkPixbuf> pixbuf;
  if (icon) pixbuf = pixbuf_of(*icon);
  if (!pixbuf) {
    app_indicator_set_icon_full(t.indicator.get(), "application-x-executable", title.c_str());
    return {};
  }
  if (t.icon_dir.empty()) {
    std::string pattern =
        (platform::path_from_utf8(g_get_tmp_dir()) / "quarvel-tray-XXXXXX").string();
    if (g_mkdtemp(pattern.data()) == nullptr)
      return std::unexpected(std::string("cannot make a folder for the tray icon"));
    t.icon_dir = pattern;
    t.own_icon_dir = true;
    app_indicator_set_icon_theme_path(t.indicator.get(), t.icon_dir.c_str());
  }
  std::string old_name = "tray-" + std::to_string(t.icon_serial);
  std::string name = "tray-" + std::to_string(++t.icon_serial);
  auto file = t.icon_dir / (name + ".png");
  GErrorPtr error;
  if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", error.out(), nullptr))
    return std::unexpected("cannot write the tray icon: " + message_of(error));
  app_indicator_set_icon_full(t.indicator.get(), name.c_str(), title.c_str());
  std::error_code ignored;
  std::filesystem::remove(t.icon_dir / (old_name + ".png"), ignored);
  return {};
}

Result<void> GtkBackend::create_tray(const TrayIconConfig& c) {
  if (find_tray(c.id)) return std::unexpected("a tray icon with id `" + c.id + "` already exists");
  if (!tray_host_present())
    return std::unexpected(std::string(
        "no tray host on the session bus (org.kde.StatusNotifierWatcher has no owner)"));
  auto t = std::make_unique<TrayRec>();
  t->backend = this;
  t->id = c.id;
  const char* program = g_get_prgname();
  std::string indicator_id = std::string(program != nullptr ? program : "quarvel") + "-" + c.id;
  t->indicator.reset(app_indicator_new(indicator_id.c_str(), "application-x-executable",
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  AppIndicator* indicator = t->indicator.get();
  std::string title = c.tooltip.value_or(c.id);
  if (c.temp_dir)
    if (auto r = use_icon_dir(*t, *c.temp_dir); !r) return r;
  if (auto r = apply_icon(*t, c.icon, title); !r) {
    forget_icon_dir(*t);  // a private folder made for the picture
    return r;
  }
  if (c.tooltip) app_indicator_set_title(indicator, c.tooltip->c_str());
  t->menu = build_menu(c.menu);
  app_indicator_set_menu(indicator, GTK_MENU(t->menu.get()));
  if (c.title) app_indicator_set_label(indicator, c.title->c_str(), c.title->c_str());
  app_indicator_set_status(indicator,
                           c.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  trays_[c.id] = std::move(t);
  return {};
}

Result<void> GtkBackend::set_tray_menu(const std::string& id, std::optional<Menu> menu) {
  auto* t = find_tray(id);
  if (t == nullptr) return no_tray(id);
  // The old menu goes once the indicator shows the new one.
  WidgetRef<> old = std::exchange(t->menu, build_menu(menu));
  app_indicator_set_menu(t->indicator.get(), GTK_MENU(t->menu.get()));
  return {};
}

Result<void> GtkBackend::set_tray_tooltip(const std::string& id,
                                          std::optional<std::string> tooltip) {
  auto* t = find_tray(id);
  if (t == nullptr) return no_tray(id);
  app_indicator_set_title(t->indicator.get(), tooltip ? tooltip->c_str() : "");
  return {};
}

Result<void> GtkBackend::set_tray_icon(const std::string& id, std::optional<Image> icon) {
  auto* t = find_tray(id);
  if (t == nullptr) return no_tray(id);
  const char* title = app_indicator_get_title(t->indicator.get());
  return apply_icon(*t, icon, title != nullptr ? title : id);
}

Result<void> GtkBackend::remove_tray(const std::string& id) {
  auto it = trays_.find(id);
  if (it == trays_.end()) return no_tray(id);
  auto t = std::move(it->second);
  trays_.erase(it);
  app_indicator_set_status(t->indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
  forget_icon_dir(*t);
  return {};
}

// A folder the page chose is the page's: only the icon's own file goes from it.
void GtkBackend::forget_icon_dir(TrayRec& t) {
  if (t.icon_dir.empty()) return;
  std::error_code ignored;
  if (t.own_icon_dir)
    std::filesystem::remove_all(t.icon_dir, ignored);
  else
    std::filesystem::remove(t.icon_dir / ("tray-" + std::to_string(t.icon_serial) + ".png"),
                            ignored);
  t.icon_dir.clear();
}

Result<void> GtkBackend::use_icon_dir(TrayRec& t, const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return std::unexpected("cannot make the tray icon folder " + folder + ": " + ec.message());
  t.icon_dir = folder;
  t.own_icon_dir = false;
  app_indicator_set_icon_theme_path(t.indicator.get(), folder.c_str());
  return {};
}

Result<void> GtkBackend::set_tray_title(const std::string& id, std::optional<std::string> title) {
  auto* t = find_tray(id);
  if (t == nullptr) return no_tray(id);
  const char* text = title ? title->c_str() : "";
  app_indicator_set_label(t->indicator.get(), text, text);
  return {};
}

Result<void> GtkBackend::set_tray_visible(const std::string& id, bool visible) {
  auto* t = find_tray(id);
  if (t == nullptr) return no_tray(id);
  app_indicator_set_status(t->indicator.get(),
                           visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return {};
}

// The picture is written again into the new folder.
Result<void> GtkBackend::set_tray_temp_dir(const std::string& id, std::optional<std::string> dir) {
  auto* t = find_tray(id);
  if (t == nullptr) return no_tray(id);
  forget_icon_dir(*t);
  if (dir)
    if (auto r = use_icon_dir(*t, *dir); !r) return r;
  const char* title = app_indicator_get_title(t->indicator.get());
  auto icon = t->icon;
  return apply_icon(*t, icon, title != nullptr ? title : id);
}

// Indicators open their menu as the tray host decides; there is no click to ask for.
Result<void> GtkBackend::set_tray_menu_on_left_click(const std::string& id, bool on) {
  if (find_tray(id) == nullptr) return no_tray(id);
  return {};
}

}  // namespace quarvel::shell::gtk
