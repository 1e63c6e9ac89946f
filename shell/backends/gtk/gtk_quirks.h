#pragma once

// Toolkit quirks in one place: every deprecated call the backend still needs goes through here,
// with the warning off for that call only. The indicator library marks its own header's API
// deprecated in favour of a newer protocol library Debian 12 does not ship; its declarations are
// read with that warning off.

#include <gtk/gtk.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

namespace quarvel::shell::gtk {

// A menu item with a picture beside its label. The toolkit deprecates its image item, but menus
// exported to a tray host carry a picture only on that item. `image` may be null.
inline GtkWidget* image_menu_item_new(const char* label, GtkWidget* image) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* item = gtk_image_menu_item_new_with_label(label);
  if (image != nullptr) {
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), image);
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return item;
}

}  // namespace quarvel::shell::gtk
