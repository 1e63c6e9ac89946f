// Global shortcuts: passive key grabs on the root window, through keybinder. Shortcuts are
// matched by key and modifiers as typed, not by the character the layout makes of them.
#include "shell/backends/gtk/gtk_backend_impl.h"

namespace quarvel::shell::gtk {

namespace {

// The toolkit's key name for a key code of shell/shortcut.h; empty when it has none.
std::string key_name(const std::string& code) {
  if (code.size() == 4 && code.starts_with("Key"))
    return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
  if (code.size() == 6 && code.starts_with("Digit")) return code.substr(5);
  if (code.size() >= 2 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9') return code;
  static const std::map<std::string, std::string, std::less<>> names = {
      {"Space", "space"},
      {"Enter", "Return"},
      {"Tab", "Tab"},
      {"Backspace", "BackSpace"},
      {"Delete", "Delete"},
      {"Insert", "Insert"},
      {"Escape", "Escape"},
      {"Home", "Home"},
      {"End", "End"},
      {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"},
      {"ArrowUp", "Up"},
      {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"},
      {"PrintScreen", "Print"},
      {"Minus", "minus"},
      {"Equal", "equal"},
      {"Comma", "comma"},
      {"Period", "period"},
      {"Slash", "slash"},
      {"Semicolon", "semicolon"},
      {"Quote", "apostrophe"},
      {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"},
      {"Backslash", "backslash"},
      {"Backquote", "grave"},
  };
  auto it = names.find(code);
  return it == names.end() ? std::string() : it->second;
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
