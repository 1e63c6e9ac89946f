// The window plugin: a page asks about windows and moves, sizes and shows them. A command acts
// on the window named by `label`, or on the caller's own window when there is none. Sizes and
// positions are answered in physical pixels; the page divides by the scale factor when it wants
// logical ones.
#include <string>

#include "shell/app.h"
#include "shell/args.h"
#include "shell/core_plugins/core_plugins.h"
#include "shell/core_plugins/geometry_args.h"
#include "shell/core_plugins/image.h"

namespace quarvel::shell::core {

namespace {

// An absent label falls back to the caller's window, but one that is given and can't be decoded is
// an error. So is one that names no window: the command doesn't quietly act on the caller instead.
[[nodiscard]] Result<Window> target(const Invoke& invoke) {
  auto label = args::get_optional<std::string>(invoke, "label");
  if (!label) return std::unexpected(label.error());
  const std::string name = label->value_or(invoke.caller().window_label);
  auto window = invoke.app().get_window(name);
  if (!window) return std::unexpected("window `" + name + "` not found");
  return *window;
}

Json position_json(PhysicalPosition p) {
  return {{"x", p.x}, {"y", p.y}};
}

Json size_json(PhysicalSize s) {
  return {{"width", s.width}, {"height", s.height}};
}

// No monitor is a valid answer, given as null and not as an error. Lists of monitors use this too;
// their entries convert to a filled optional, so they don't come out as null.
Json monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  return {{"name", m->name},
          {"position", position_json(m->position)},
          {"size", size_json(m->size)},
          {"scaleFactor", m->scale_factor}};
}

// A question about the window, answered as JSON.
template <class T>
Command ask(Result<T> (Window::*get)() const) {
  // T is deduced from the getter's return type, and `if constexpr` compiles just the branch that
  // fits it. Thus `&Window::scale_factor` takes the last branch and becomes a plain JSON value. A
  // getter returning a type that Json can't be built from needs a branch of its own here, or the
  // table won't compile.
  return [get](const Invoke& invoke) -> Result<Json> {
    auto window = target(invoke);
    if (!window) return std::unexpected(window.error());
    auto value = ((*window).*get)();
    if (!value) return std::unexpected(value.error());
    if constexpr (std::is_same_v<T, PhysicalPosition>) {
      return position_json(*value);
    } else if constexpr (std::is_same_v<T, PhysicalSize>) {
      return size_json(*value);
    } else if constexpr (std::is_same_v<T, std::optional<Monitor>>) {
      return monitor_json(*value);
    } else if constexpr (std::is_same_v<T, Theme>) {
      // Any theme other than dark is answered as "light", so the page sees one of two words.
      return *value == Theme::dark ? "dark" : "light";
    } else {
      return Json(*value);
    }
  };
}

// An act on the window that takes nothing else.
Command act(Result<void> (Window::*apply)() const) {
  // The member pointer is bound when the table is built, but the window is found at each call, so
  // one command serves every window.
  return [apply](const Invoke& invoke) -> Result<Json> {
    auto window = target(invoke);
    if (!window) return std::unexpected(window.error());
    return done(((*window).*apply)());
  };
}

Result<Json> available_monitors(const Invoke& invoke) {
  auto window = target(invoke);
  if (!window) return std::unexpected(window.error());
  auto all = window->available_monitors();
  if (!all) return std::unexpected(all.error());
  Json out = Json::array();
  for (const auto& m : *all) out.push_back(monitor_json(m));
  return out;
}

// The monitor that holds a point of the desktop, in physical pixels.
[[nodiscard]] Result<Json> monitor_from_point(const Invoke& invoke) {
  // The point is read before the window is looked up, so a bad coordinate is reported even when
  // the label is wrong too.
  auto x = args::get<double>(invoke, "x");
  if (!x) return std::unexpected(x.error());
  auto y = args::get<double>(invoke, "y");
  if (!y) return std::unexpected(y.error());
  // The window serves only to reach the monitor list; its own place on the desktop doesn't affect
  // the answer.
  auto window = target(invoke);
  if (!window) return std::unexpected(window.error());
  auto all = window->available_monitors();
  if (!all) return std::unexpected(all.error());
  for (const auto& m : *all) {
    // The edges go through double, so the sums with width and height are done in floating point,
    // like the point itself.
    const double left = m.position.x;
    const double top = m.position.y;
    // Left and top edges belong to the monitor, right and bottom ones don't, so neighbours don't
    // share a border. With two monitors 1920 wide at 0 and 1920, x = 1919.5 is on the first and x
    // = 1920 on the second. Where monitors overlap, the first in the list wins.
    if (*x >= left && *x < left + m.size.width && *y >= top && *y < top + m.size.height)
      return monitor_json(m);
  }
  // A point in a gap or off the desktop is answered with null, not an error.
  return Json(nullptr);
}

// The answer is a flat array of labels, which the page can pass back as `label` to the other
// commands.
[[nodiscard]] Result<Json> get_all_windows(const Invoke& invoke) {
  Json out = Json::array();
  for (const auto& w : invoke.app().windows()) out.push_back(w.label());
  return out;
}

// The state is asked of the window and not remembered here, so the toggle also follows changes
// made by other means. If the question fails, nothing is changed.
[[nodiscard]] Result<Json> toggle_maximize(const Invoke& invoke) {
  auto window = target(invoke);
  if (!window) return std::unexpected(window.error());
  auto maximized = window->is_maximized();
  if (!maximized) return std::unexpected(maximized.error());
  return done(*maximized ? window->unmaximize() : window->maximize());
}

// A double click on a page's own title bar: only a window the user may maximize changes.
[[nodiscard]] Result<Json> internal_toggle_maximize(const Invoke& invoke) {
  auto window = target(invoke);
  if (!window) return std::unexpected(window.error());
  auto resizable = window->is_resizable();
  if (!resizable) return std::unexpected(resizable.error());
  auto maximizable = window->is_maximizable();
  if (!maximizable) return std::unexpected(maximizable.error());
  // Both flags must be set. Otherwise the answer is a plain null, so a double click on a fixed
  // window does nothing and the page sees no error.
  if (!*resizable || !*maximizable) return Json(nullptr);
  // toggle_maximize resolves the same target again from the same arguments and reads the state
  // itself.
  return toggle_maximize(invoke);
}

// The page names the state it wants, so repeating a call asks for the same state again and doesn't
// flip it.
Result<Json> set_fullscreen(const Invoke& invoke) {
  auto on = args::get<bool>(invoke, "value");
  if (!on) return std::unexpected(on.error());
  auto window = target(invoke);
  if (!window) return std::unexpected(window.error());
  return done(window->set_fullscreen(*on));
}

// size_from_json needs the window as well as the value, so the window has to be found first. A
// missing value is reported before an unknown window, and an unknown window before a malformed
// size.
Result<Json> set_size(const Invoke& invoke) {
  auto value = args::get<Json>(invoke, "value");
  if (!value) return std::unexpected(value.error());
  auto window = target(invoke);
  if (!window) return std::unexpected(window.error());
  auto size = size_from_json(invoke, "value", *value, *window);
  if (!size) return std::unexpected(size.error());
  return done(window->set_size(*size));
}

// The order is that of set_size, for the same reason: position_from_json takes the window too.
Result<Json> set_position(const Invoke& invoke) {
  auto value = args::get<Json>(invoke, "value");
  if (!value) return std::unexpected(value.error());
  auto window = target(invoke);
  if (!window) return std::unexpected(window.error());
  auto position = position_from_json(invoke, "value", *value, *window);
  if (!position) return std::unexpected(position.error());
  return done(window->set_position(*position));
}

// An absent count is not an error: the empty optional is handed to the window as it is. The
// number's range isn't checked here either.
Result<Json> set_badge_count(const Invoke& invoke) {
  auto count = args::get_optional<std::int64_t>(invoke, "value");
  if (!count) return std::unexpected(count.error());
  auto window = target(invoke);
  if (!window) return std::unexpected(window.error());
  return done(window->set_badge_count(*count));
}

// Overlay icons belong to another system's taskbar; here the image is checked and nothing is
// drawn.
[[nodiscard]] Result<Json> set_overlay_icon(const Invoke& invoke) {
  // The decoded image is used only for its error. A bad image or an unknown window still fails,
  // and a good call answers null.
  auto icon = image_arg(invoke, "value");
  if (!icon) return std::unexpected(icon.error());
  auto window = target(invoke);
  if (!window) return std::unexpected(window.error());
  return Json(nullptr);
}

// Activities and scenes are the windows of mobile systems; desktop windows have neither.
Command mobile_only(std::string_view name) {
  // The view of the name is captured without a copy, so its text must outlive the command; the
  // table passes string literals, which do. The window is looked up first, so an unknown label
  // gets the usual "not found" error.
  return [name](const Invoke& invoke) -> Result<Json> {
    auto window = target(invoke);
    if (!window) return std::unexpected(window.error());
    return std::unexpected(std::string(name) + " is not available on this system");
  };
}

}  // namespace

// The strings in the table are the names pages call, so renaming one breaks its callers. The `ask`
// and `act` entries differ only in the Window method they bind.
Result<Plugin> window_plugin() {
  PluginSpec spec;
  spec.name = "window";
  spec.invoke_handler = command_table({
      {"get_all_windows", get_all_windows},
      {"scale_factor", ask(&Window::scale_factor)},
      {"inner_position", ask(&Window::inner_position)},
      {"outer_position", ask(&Window::outer_position)},
      {"inner_size", ask(&Window::inner_size)},
      {"outer_size", ask(&Window::outer_size)},
      {"is_fullscreen", ask(&Window::is_fullscreen)},
      {"is_minimized", ask(&Window::is_minimized)},
      {"is_maximized", ask(&Window::is_maximized)},
      {"is_focused", ask(&Window::is_focused)},
      {"is_decorated", ask(&Window::is_decorated)},
      {"is_resizable", ask(&Window::is_resizable)},
      {"is_maximizable", ask(&Window::is_maximizable)},
      {"is_minimizable", ask(&Window::is_minimizable)},
      {"is_closable", ask(&Window::is_closable)},
      {"is_visible", ask(&Window::is_visible)},
      {"is_enabled", ask(&Window::is_enabled)},
      {"is_always_on_top", ask(&Window::is_always_on_top)},
      {"title", ask(&Window::title)},
      {"theme", ask(&Window::theme)},
      {"current_monitor", ask(&Window::current_monitor)},
      {"primary_monitor", ask(&Window::primary_monitor)},
      {"available_monitors", available_monitors},
      {"monitor_from_point", monitor_from_point},
      {"cursor_position", ask(&Window::cursor_position)},
      {"activity_name", mobile_only("activity_name")},
      {"scene_identifier", mobile_only("scene_identifier")},
      {"internal_toggle_maximize", internal_toggle_maximize},
      {"toggle_maximize", toggle_maximize},
      {"center", act(&Window::center)},
      {"close", act(&Window::close)},
      {"maximize", act(&Window::maximize)},
      {"minimize", act(&Window::minimize)},
      {"show", act(&Window::show)},
      {"set_focus", act(&Window::set_focus)},
      {"start_dragging", act(&Window::start_dragging)},
      {"set_fullscreen", set_fullscreen},
      {"set_size", set_size},
      {"set_position", set_position},
      {"set_badge_count", set_badge_count},
      {"set_overlay_icon", set_overlay_icon},
  });
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::core
