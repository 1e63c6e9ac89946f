// The tray: an indicator with a menu, its picture written to a private icon folder.
#include "shell/backends/gtk/bridge.h"
#include "shell/backends/gtk/gtk_backend_impl.h"

namespace quarvel::shell::gtk {

namespace {

// Whether a tray host (a StatusNotifier watcher) listens on the session bus. Without one the
// indicator falls back to the toolkit's own status icon, and that fallback brings the whole
// program down a few seconds later; the tray is then reported as unavailable instead.
bool tray_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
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
  if (!icon || icon->width == 0 || icon->height == 0 ||
      icon->rgba.size() != static_cast<std::size_t>(icon->width) * icon->height * 4) {
    app_indicator_set_icon_full(t.indicator, "application-x-executable", title.c_str());
    return {};
  }
  if (t.icon_dir.empty()) {
    std::string pattern = (std::filesystem::path(g_get_tmp_dir()) / "quarvel-tray-XXXXXX").string();
    if (g_mkdtemp(pattern.data()) == nullptr)
      return std::unexpected(std::string("cannot make a folder for the tray icon"));
    t.icon_dir = pattern;
    t.own_icon_dir = true;
    app_indicator_set_icon_theme_path(t.indicator, t.icon_dir.c_str());
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
      static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr, nullptr);
  std::string old_name = "tray-" + std::to_string(t.icon_serial);
  std::string name = "tray-" + std::to_string(++t.icon_serial);
  auto file = t.icon_dir / (name + ".png");
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return std::unexpected("cannot write the tray icon: " + text);
  }
  app_indicator_set_icon_full(t.indicator, name.c_str(), title.c_str());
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
  t->indicator = app_indicator_new(indicator_id.c_str(), "application-x-executable",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  std::string title = c.tooltip.value_or(c.id);
  if (c.temp_dir) {
    if (auto r = use_icon_dir(*t, *c.temp_dir); !r) {
      g_object_unref(t->indicator);
      return r;
    }
  }
  if (auto r = apply_icon(*t, c.icon, title); !r) {
    g_object_unref(t->indicator);
    return r;
  }
  if (c.tooltip) app_indicator_set_title(t->indicator, c.tooltip->c_str());
  t->menu = build_menu(c.menu);
  app_indicator_set_menu(t->indicator, GTK_MENU(t->menu));
  if (c.title) app_indicator_set_label(t->indicator, c.title->c_str(), c.title->c_str());
  app_indicator_set_status(t->indicator,
                           c.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  trays_[c.id] = std::move(t);
  return {};
}

Result<void> GtkBackend::set_tray_menu(const std::string& id, std::optional<Menu> menu) {
  auto* t = find_tray(id);
  if (t == nullptr) return no_tray(id);
  GtkWidget* old = t->menu;
  t->menu = build_menu(menu);
  app_indicator_set_menu(t->indicator, GTK_MENU(t->menu));
  gtk_widget_destroy(old);
  g_object_unref(old);
  return {};
}

Result<void> GtkBackend::set_tray_tooltip(const std::string& id,
                                          std::optional<std::string> tooltip) {
  auto* t = find_tray(id);
  if (t == nullptr) return no_tray(id);
  app_indicator_set_title(t->indicator, tooltip ? tooltip->c_str() : "");
  return {};
}

Result<void> GtkBackend::set_tray_icon(const std::string& id, std::optional<Image> icon) {
  auto* t = find_tray(id);
  if (t == nullptr) return no_tray(id);
  const char* title = app_indicator_get_title(t->indicator);
  return apply_icon(*t, icon, title != nullptr ? title : id);
}

Result<void> GtkBackend::remove_tray(const std::string& id) {
  auto it = trays_.find(id);
  if (it == trays_.end()) return no_tray(id);
  auto t = std::move(it->second);
  trays_.erase(it);
  app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(t->indicator);
  gtk_widget_destroy(t->menu);
  g_object_unref(t->menu);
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
  app_indicator_set_icon_theme_path(t.indicator, folder.c_str());
  return {};
}

Result<void> GtkBackend::set_tray_title(const std::string& id, std::optional<std::string> title) {
  auto* t = find_tray(id);
  if (t == nullptr) return no_tray(id);
  const char* text = title ? title->c_str() : "";
  app_indicator_set_label(t->indicator, text, text);
  return {};
}

Result<void> GtkBackend::set_tray_visible(const std::string& id, bool visible) {
  auto* t = find_tray(id);
  if (t == nullptr) return no_tray(id);
  app_indicator_set_status(t->indicator,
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
  const char* title = app_indicator_get_title(t->indicator);
  auto icon = t->icon;
  return apply_icon(*t, icon, title != nullptr ? title : id);
}

// Indicators open their menu as the tray host decides; there is no click to ask for.
Result<void> GtkBackend::set_tray_menu_on_left_click(const std::string& id, bool on) {
  if (find_tray(id) == nullptr) return no_tray(id);
  return {};
}

}  // namespace quarvel::shell::gtk
