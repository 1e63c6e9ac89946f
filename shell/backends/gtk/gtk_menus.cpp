// Menus on the desktop: the widgets of a menu (tray menus, menu bars, context menus), a
// window's menu bar, and context menus shown in a window.
#include "shell/backends/gtk/bridge.h"
#include "shell/backends/gtk/gtk_backend_impl.h"

namespace quarvel::shell::gtk {

namespace {

void show_accelerator(GtkWidget* widget, const Accelerator& accelerator) {
  auto name = toolkit_key_name(accelerator.key);
  guint key = name.empty() ? 0 : gdk_keyval_from_name(name.c_str());
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
  if (key == 0 || key == GDK_KEY_VoidSymbol || !GTK_IS_ACCEL_LABEL(label)) return;
  int mods = 0;
  if (accelerator.ctrl) mods |= GDK_CONTROL_MASK;
  if (accelerator.shift) mods |= GDK_SHIFT_MASK;
  if (accelerator.alt) mods |= GDK_MOD1_MASK;
  if (accelerator.super) mods |= GDK_SUPER_MASK;
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, static_cast<GdkModifierType>(mods));
}

// An item with its picture; one whose bytes do not fill its size is left out.
GtkWidget* image_item(const MenuItem& item) {
  auto pixbuf = pixbuf_of(*item.icon);
  return image_menu_item_new(item.text.c_str(),
                             pixbuf ? gtk_image_new_from_pixbuf(pixbuf.get()) : nullptr);
}

}  // namespace

void GtkBackend::append_menu_entries(GtkMenuShell* shell, const Menu& menu) {
  for (const auto& entry : menu.entries) {
    const auto* item = std::get_if<MenuItem>(&entry);
    if (item == nullptr) {
      gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* widget = nullptr;
    if (item->checked) {
      widget = gtk_check_menu_item_new_with_label(item->text.c_str());
      // Before the handler is connected: setting the mark counts as activating the item.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item->checked);
    } else if (item->icon) {
      widget = image_item(*item);
    } else {
      widget = gtk_menu_item_new_with_label(item->text.c_str());
    }
    gtk_widget_set_sensitive(widget, item->enabled);
    if (item->accelerator) show_accelerator(widget, *item->accelerator);
    if (item->submenu) {
      GtkWidget* sub = gtk_menu_new();
      append_menu_entries(GTK_MENU_SHELL(sub), *item->submenu);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
    } else {
      g_object_set_data_full(G_OBJECT(widget), "quarvel-item-id", g_strdup(item->id.c_str()),
                             g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(&GtkBackend::on_menu_item), this);
    }
    gtk_menu_shell_append(shell, widget);
  }
}

WidgetRef<> GtkBackend::build_menu(const std::optional<Menu>& menu) {
  WidgetRef<> out = sink_widget(gtk_menu_new());
  if (menu) append_menu_entries(GTK_MENU_SHELL(out.get()), *menu);
  gtk_widget_show_all(out.get());
  return out;
}

void GtkBackend::on_menu_item(GtkMenuItem* item, gpointer self) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quarvel-item-id"));
  if (id == nullptr) return;
  static_cast<GtkBackend*>(self)->events_->menu_event(id);
}

// The menu bar goes above the window's content: the first menu puts the content in a column
// with the bar on top.
Result<void> GtkBackend::set_window_menu(const std::string& label, std::optional<Menu> menu) {
  auto* w = find_window(label);
  if (w == nullptr) return std::unexpected("window `" + label + "` not found");
  if (w->menu_bar != nullptr) {
    gtk_widget_destroy(w->menu_bar);
    w->menu_bar = nullptr;
  }
  if (!menu) return {};
  if (w->column == nullptr) {
    // Held while it moves from the window into the column.
    GObjectRef<GtkWidget> content = add_ref(GTK_WIDGET(w->overlay));
    gtk_container_remove(GTK_CONTAINER(w->window.get()), content.get());
    w->column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(w->column), content.get(), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w->window.get()), w->column);
    gtk_widget_show(w->column);
  }
  w->menu_bar = gtk_menu_bar_new();
  append_menu_entries(GTK_MENU_SHELL(w->menu_bar), *menu);
  gtk_box_pack_start(GTK_BOX(w->column), w->menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(w->menu_bar);
  return {};
}

Result<void> GtkBackend::popup_menu(const std::string& label, Menu menu,
                                    std::optional<PhysicalPosition> at) {
  auto* w = find_window(label);
  if (w == nullptr) return std::unexpected("window `" + label + "` not found");
  GtkWidget* popup = gtk_menu_new();
  append_menu_entries(GTK_MENU_SHELL(popup), menu);
  gtk_widget_show_all(popup);
  gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(w->overlay), nullptr);
  // A shown menu is dropped once it closes, after the chosen item has been handled.
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add(
                         [](gpointer m) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(m));
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   nullptr);
  GdkWindow* area = gtk_widget_get_window(GTK_WIDGET(w->overlay));
  if (at && area != nullptr) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window.get()));
    GdkRectangle rect{at->x / scale, at->y / scale, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup), area, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
  }
  return {};
}

}  // namespace quarvel::shell::gtk
