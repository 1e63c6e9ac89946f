// The pointer, window drags, the launcher badge and the colour scheme.
#include <algorithm>
#include <cctype>
#include <functional>

#include "shell/backends/gtk/gtk_backend_impl.h"

namespace quarvel::shell::gtk {

namespace {

// The pointer in toolkit units on the desktop, or none without a display or pointer.
std::optional<std::pair<int, int>> pointer_at() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return std::pair{x, y};
}

}  // namespace

Result<PhysicalPosition> GtkBackend::cursor_position() {
  auto at = pointer_at();
  if (!at) return std::unexpected(std::string("there is no pointer on this display"));
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_point(gdk_display_get_default(), at->first, at->second);
  int scale = monitor != nullptr ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
  return PhysicalPosition{at->first * scale, at->second * scale};
}

Result<void> GtkBackend::start_dragging(const std::string& l) {
  auto* w = find_window(l);
  if (w == nullptr) return no_window();
  if (!gtk_widget_get_mapped(GTK_WIDGET(w->window.get())))
    return std::unexpected(std::string("the window is not shown"));
  auto at = pointer_at();
  if (!at) return std::unexpected(std::string("there is no pointer on this display"));
  // The window manager moves the window until the primary button is let go.
  gtk_window_begin_move_drag(w->window.get(), GDK_BUTTON_PRIMARY, at->first, at->second,
                             gtk_get_current_event_time());
  return {};
}

// Launchers and docks show counts sent as the launcher-entry signal on the session bus, keyed
// by the application's launcher file.
Result<void> GtkBackend::set_badge_count(const std::string& l, std::optional<std::int64_t> count,
                                         const std::string& desktop_entry) {
  if (find_window(l) == nullptr) return no_window();
  GErrorPtr error;
  GObjectRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return std::unexpected("the badge count needs the session bus: " + message_of(error));
  const std::string uri = "application://" + desktop_entry;
  const std::string path =
      "/com/canonical/unity/launcherentry/" + std::to_string(std::hash<std::string>{}(uri));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  const bool shown = count.has_value() && *count != 0;
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(shown ? *count : 0));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(shown));
  gboolean sent = g_dbus_connection_emit_signal(
      bus.get(), nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
      g_variant_new("(sa{sv})", uri.c_str(), &props), error.out());
  if (sent) sent = g_dbus_connection_flush_sync(bus.get(), nullptr, error.out());
  if (!sent) return std::unexpected("the badge count was not sent: " + message_of(error));
  return {};
}

// Dark when the application asks the toolkit for the dark variant or the desktop's theme is a
// dark one by name.
Theme GtkBackend::theme_now() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return Theme::light;
  gboolean prefer_dark = FALSE;
  GFreedString name;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               name.out(), nullptr);
  std::string theme = name ? name.get() : "";
  std::ranges::transform(theme, theme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return prefer_dark || theme.ends_with("-dark") || theme.ends_with(":dark") ? Theme::dark
                                                                             : Theme::light;
}

}  // namespace quarvel::shell::gtk
