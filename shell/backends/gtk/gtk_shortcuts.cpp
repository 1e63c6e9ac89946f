// Global shortcuts: passive key grabs on the root window, through keybinder. Shortcuts are
// matched by key and modifiers as typed, not by the character the layout makes of them.
#include "shell/backends/gtk/bridge.h"
#include "shell/backends/gtk/gtk_backend_impl.h"

namespace quarvel::shell::gtk {

namespace {

// The toolkit's key name for a key code of shell/shortcut.h; empty when it has none. Letters
// and digits carry a prefix in codes; the rest are the accelerator names menus use too.
std::string key_name(const std::string& code) {
  if (code.size() == 4 && code.starts_with("Key")) return toolkit_key_name(code.substr(3));
  if (code.size() == 6 && code.starts_with("Digit")) return toolkit_key_name(code.substr(5));
  if (code == "PrintScreen") return "Print";
  return toolkit_key_name(code);
}

std::string accelerator(const Shortcut& s) {
  std::string out;
  if (s.modifiers & Shortcut::shift) out += "<Shift>";
  if (s.modifiers & Shortcut::control) out += "<Control>";
  if (s.modifiers & Shortcut::alt) out += "<Alt>";
  if (s.modifiers & Shortcut::super) out += "<Super>";
  return out + key_name(s.key);
}

bool x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display";
}

}  // namespace

Result<void> GtkBackend::grab_shortcut(const Shortcut& shortcut, std::function<void()> pressed) {
  if (!x11_display()) return std::unexpected(std::string("global shortcuts need an X11 display"));
  static const bool initialised = [] {
    keybinder_init();
    keybinder_set_use_cooked_accelerators(FALSE);
    return true;
  }();
  (void)initialised;
  const std::string accel = accelerator(shortcut);
  if (key_name(shortcut.key).empty())
    return std::unexpected("the key " + shortcut.key + " cannot be grabbed here");
  if (shortcuts_.contains(accel)) return std::unexpected(std::string("already grabbed"));
  if (!keybinder_bind(accel.c_str(), &GtkBackend::on_shortcut, this))
    return std::unexpected("the shortcut " + shortcut.canonical() +
                           " is held by another program or cannot be grabbed");
  shortcuts_.emplace(accel, std::move(pressed));
  return {};
}

void GtkBackend::release_shortcut(const Shortcut& shortcut) {
  auto node = shortcuts_.extract(accelerator(shortcut));
  if (node) keybinder_unbind(node.key().c_str(), &GtkBackend::on_shortcut);
}

void GtkBackend::on_shortcut(const char* accel, void* self) {
  auto* backend = static_cast<GtkBackend*>(self);
  auto it = backend->shortcuts_.find(accel);
  if (it == backend->shortcuts_.end()) return;
  // The callback may release shortcuts, this one included.
  auto pressed = it->second;
  pressed();
}

}  // namespace quarvel::shell::gtk
