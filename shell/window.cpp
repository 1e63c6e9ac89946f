// Window and Webview: every operation forwarded to the backend on the loop thread.
#include "shell/window.h"

#include <algorithm>

#include "shell/app.h"
#include "shell/app_core.h"

namespace quarvel::shell {

using detail::AppCore;
using detail::valid_label;

namespace {

// Runs fn with the backend on the loop thread once the label is known to name a window. Check and
// call share one closure, so no other loop-thread task can remove the window between them. The
// return type is fn's own and must be a Result with a string error, since the "window not found"
// answer is built in that type.
template <class F>
auto on_window(const std::shared_ptr<AppCore>& core, const std::string& label, F fn)
    -> std::invoke_result_t<F, Backend&> {
  using R = std::invoke_result_t<F, Backend&>;
  return AppHandle(core).run_on_main([&]() -> R {
    if (!core->has_window(label)) return std::unexpected(std::string("window not found"));
    return fn(*core->backend);
  });
}

// The counterpart of on_window() for webview labels: the label must belong to some window's
// webview, and it need not be the label of a window itself.
template <class F>
auto on_webview(const std::shared_ptr<AppCore>& core, const std::string& label, F fn)
    -> std::invoke_result_t<F, Backend&> {
  using R = std::invoke_result_t<F, Backend&>;
  return AppHandle(core).run_on_main([&]() -> R {
    if (!core->window_of_webview(label)) return std::unexpected(std::string("webview not found"));
    return fn(*core->backend);
  });
}

// Takes a new snapshot of the window's state and lets get pick one value from it. A missing window
// and a failed snapshot both come back as errors, so get only sees a valid state. T is named by
// the caller, while G is deduced.
template <class T, class G>
[[nodiscard]] Result<T> query(const std::shared_ptr<AppCore>& core, const std::string& label,
                              G get) {
  return on_window(core, label, [&](Backend& b) -> Result<T> {
    auto s = b.window_state(label);
    if (!s) return std::unexpected(s.error());
    return get(*s);
  });
}

// Chooses the monitor a window counts as being on: the one sharing the largest area with its outer
// rectangle, or the one with the nearest centre if no area is shared. The result is empty only
// when the monitor list is empty.
std::optional<Monitor> monitor_for(const std::vector<Monitor>& monitors,
                                   const Backend::WindowState& s) {
  if (monitors.empty()) return std::nullopt;
  auto overlap = [&](const Monitor& m) -> long long {
    long long x0 = std::max<long long>(m.position.x, s.outer_position.x);
    long long y0 = std::max<long long>(m.position.y, s.outer_position.y);
    long long x1 =
        std::min<long long>(m.position.x + m.size.width,
                            s.outer_position.x + static_cast<long long>(s.outer_size.width));
    long long y1 =
        std::min<long long>(m.position.y + m.size.height,
                            s.outer_position.y + static_cast<long long>(s.outer_size.height));
    // An intersection without width or height counts as 0, so a monitor that merely touches the
    // window's edge is not a candidate.
    return (x1 > x0 && y1 > y0) ? (x1 - x0) * (y1 - y0) : 0;
  };
  const Monitor* best = nullptr;
  long long best_area = 0;
  for (const auto& m : monitors) {
    auto a = overlap(m);
    // The comparison is strict and starts from 0, so a monitor without overlap is not taken and a
    // tie stays with the earlier one. With monitors 1920 wide at x 0 and x 1920 and equal heights,
    // a window at x 1800 and 400 wide shares 120 columns with the first and 280 with the second,
    // which wins.
    if (a > best_area) best = &m, best_area = a;
  }
  if (best) return *best;
  // Off every monitor: the nearest by centre distance.
  auto cx = s.outer_position.x + static_cast<double>(s.outer_size.width) / 2;
  auto cy = s.outer_position.y + static_cast<double>(s.outer_size.height) / 2;
  double best_d = 0;
  for (const auto& m : monitors) {
    double mx = m.position.x + m.size.width / 2.0 - cx;
    double my = m.position.y + m.size.height / 2.0 - cy;
    // The squared distance ranks the monitors just as the distance would, so no square root is
    // needed.
    double d = mx * mx + my * my;
    // best is still null when this loop starts, so the first monitor is taken whatever its
    // distance and sets best_d; later ones must be strictly nearer.
    if (!best || d < best_d) best = &m, best_d = d;
  }
  // best is set by now, because the empty list was turned away at the top.
  return *best;
}

}  // namespace

// A Window is a label plus a share of the core, not the native window. It can therefore outlive
// the window it names, and its operations then answer "window not found".
Window::Window(std::shared_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

AppHandle Window::app() const {
  return AppHandle(core_);
}

// Defines one setter: `method` is the signature with its parameters, and `call` is the backend
// member to invoke, pasted after `b.`. The arguments in `call` may use label_ and the parameter
// names from `method`.
#define QV_WINDOW_SET(method, call)                                      \
  Result<void> Window::method const {                                    \
    return on_window(core_, label_, [&](Backend& b) { return b.call; }); \
  }

// Opposite operations share one backend setter and differ in the flag. The set_size and
// set_position defined here take physical units and pass them on unchanged; the logical overloads
// further down convert first. destroy() goes straight to the backend, unlike close().
QV_WINDOW_SET(show(), set_visible(label_, true))
QV_WINDOW_SET(hide(), set_visible(label_, false))
QV_WINDOW_SET(set_focus(), set_focus(label_))
QV_WINDOW_SET(minimize(), set_minimized(label_, true))
QV_WINDOW_SET(unminimize(), set_minimized(label_, false))
QV_WINDOW_SET(maximize(), set_maximized(label_, true))
QV_WINDOW_SET(unmaximize(), set_maximized(label_, false))
QV_WINDOW_SET(set_fullscreen(bool on), set_fullscreen(label_, on))
QV_WINDOW_SET(set_title(std::string title), set_title(label_, title))
QV_WINDOW_SET(set_decorations(bool on), set_decorations(label_, on))
QV_WINDOW_SET(set_shadow(bool on), set_shadow(label_, on))
QV_WINDOW_SET(set_resizable(bool on), set_resizable(label_, on))
QV_WINDOW_SET(set_always_on_top(bool on), set_always_on_top(label_, on))
QV_WINDOW_SET(set_skip_taskbar(bool skip), set_skip_taskbar(label_, skip))
QV_WINDOW_SET(set_size(PhysicalSize size), set_inner_size(label_, size))
QV_WINDOW_SET(set_position(PhysicalPosition position), set_outer_position(label_, position))
QV_WINDOW_SET(destroy(), destroy_window(label_))
QV_WINDOW_SET(start_dragging(), start_dragging(label_))
#undef QV_WINDOW_SET

Result<void> Window::close() const {
  // The closure works on these local copies instead of the members, so it does not depend on this
  // Window object while the close request is handled.
  auto core = core_;
  auto label = label_;
  return AppHandle(core).run_on_main([&]() -> Result<void> {
    if (!core->has_window(label)) return std::unexpected(std::string("window not found"));
    // Hands the request to the core instead of destroying the window here. Success therefore means
    // that the request was passed on, not that the window is gone.
    core->window_close_requested(label);
    return {};
  });
}

// This getter and those down to outer_position() each fetch their own snapshot. Two calls in a row
// may therefore describe different moments, and values that must agree should come from one
// window_state() result.
Result<bool> Window::is_visible() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.visible; });
}
Result<bool> Window::is_minimized() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.minimized; });
}
Result<bool> Window::is_maximized() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.maximized; });
}
Result<bool> Window::is_fullscreen() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.fullscreen; });
}
Result<bool> Window::is_focused() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.focused; });
}
Result<bool> Window::is_decorated() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.decorations; });
}
Result<bool> Window::is_resizable() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.resizable; });
}
Result<bool> Window::is_always_on_top() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.always_on_top; });
}
Result<bool> Window::is_closable() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.closable; });
}
Result<bool> Window::is_maximizable() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.maximizable; });
}
Result<bool> Window::is_minimizable() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.minimizable; });
}
Result<bool> Window::is_enabled() const {
  return query<bool>(core_, label_, [](const auto& s) { return s.enabled; });
}
Result<Theme> Window::theme() const {
  return query<Theme>(core_, label_, [](const auto& s) { return s.theme; });
}
Result<std::string> Window::title() const {
  return query<std::string>(core_, label_, [](const auto& s) { return s.title; });
}
Result<double> Window::scale_factor() const {
  return query<double>(core_, label_, [](const auto& s) { return s.scale_factor; });
}
Result<PhysicalSize> Window::inner_size() const {
  return query<PhysicalSize>(core_, label_, [](const auto& s) { return s.inner_size; });
}
Result<PhysicalSize> Window::outer_size() const {
  return query<PhysicalSize>(core_, label_, [](const auto& s) { return s.outer_size; });
}
Result<PhysicalPosition> Window::inner_position() const {
  return query<PhysicalPosition>(core_, label_, [](const auto& s) { return s.inner_position; });
}
Result<PhysicalPosition> Window::outer_position() const {
  return query<PhysicalPosition>(core_, label_, [](const auto& s) { return s.outer_position; });
}

// The scale factor is read in the same loop-thread step that sets the size, so it is the window's
// current one. At a factor of 1.5, 800 by 600 becomes 1200 by 900.
Result<void> Window::set_size(LogicalSize size) const {
  return on_window(core_, label_, [&](Backend& b) -> Result<void> {
    auto s = b.window_state(label_);
    if (!s) return std::unexpected(s.error());
    return b.set_inner_size(label_, to_physical(size, s->scale_factor));
  });
}

Result<void> Window::set_min_size(std::optional<LogicalSize> size) const {
  return on_window(core_, label_, [&](Backend& b) -> Result<void> {
    auto s = b.window_state(label_);
    if (!s) return std::unexpected(s.error());
    std::optional<PhysicalSize> p;
    // Without a size, p stays empty and is passed on that way. The state is read in either case,
    // so a failed snapshot is an error even when there is nothing to convert.
    if (size) p = to_physical(*size, s->scale_factor);
    return b.set_min_inner_size(label_, p);
  });
}

Result<void> Window::set_position(LogicalPosition position) const {
  return on_window(core_, label_, [&](Backend& b) -> Result<void> {
    auto s = b.window_state(label_);
    if (!s) return std::unexpected(s.error());
    // Halves round away from zero, also for negative coordinates: (-10, 20) at a factor of 1.25 is
    // (-12.5, 25) and becomes (-13, 25).
    return b.set_outer_position(label_, to_physical(position, s->scale_factor));
  });
}

// Centres the outer rectangle, frame included, on the monitor that monitor_for() picks, so a
// window stays on the monitor it mostly covers. The full monitor size is used, not the work area.
Result<void> Window::center() const {
  return on_window(core_, label_, [&](Backend& b) -> Result<void> {
    auto s = b.window_state(label_);
    if (!s) return std::unexpected(s.error());
    auto m = monitor_for(b.monitors(), *s);
    if (!m) return std::unexpected(std::string("monitor not found"));
    // The sizes are cast to signed before subtracting, because a window larger than its monitor
    // gives a negative offset. An 800 wide window on a 1920 wide monitor at x 1920 lands at 1920 +
    // 560 = 2480; a 2000 wide one on a monitor at x 0 lands at -40.
    PhysicalPosition p{m->position.x + (static_cast<std::int32_t>(m->size.width) -
                                        static_cast<std::int32_t>(s->outer_size.width)) /
                                           2,
                       m->position.y + (static_cast<std::int32_t>(m->size.height) -
                                        static_cast<std::int32_t>(s->outer_size.height)) /
                                           2};
    return b.set_outer_position(label_, p);
  });
}

Result<void> Window::set_badge_count(std::optional<std::int64_t> count) const {
  // The backend also gets the name of a desktop entry, derived from the identifier: `a.b` gives
  // `a.b.desktop`. An entry installed under another name would not match it.
  const std::string entry = AppHandle(core_).config().identifier + ".desktop";
  return on_window(core_, label_,
                   [&](Backend& b) { return b.set_badge_count(label_, count, entry); });
}

// The label serves only the existence check; the backend is asked for the cursor without reference
// to a window.
Result<PhysicalPosition> Window::cursor_position() const {
  return on_window(core_, label_, [](Backend& b) { return b.cursor_position(); });
}

// A window off every monitor still gets the nearest one. An empty optional means that the backend
// listed no monitors, which is not an error here, though it is in center().
Result<std::optional<Monitor>> Window::current_monitor() const {
  return on_window(core_, label_, [&](Backend& b) -> Result<std::optional<Monitor>> {
    auto s = b.window_state(label_);
    if (!s) return std::unexpected(s.error());
    return monitor_for(b.monitors(), *s);
  });
}

// Takes the first monitor in the backend's list, so it relies on the backend listing the primary
// one first. The window only has to exist; its position plays no part.
Result<std::optional<Monitor>> Window::primary_monitor() const {
  return on_window(core_, label_, [&](Backend& b) -> Result<std::optional<Monitor>> {
    auto all = b.monitors();
    if (all.empty()) return std::optional<Monitor>{};
    return std::optional<Monitor>(all.front());
  });
}

// The lambda names its return type so that the plain list is wrapped in a Result, which
// on_window() needs for its own error.
Result<std::vector<Monitor>> Window::available_monitors() const {
  return on_window(core_, label_,
                   [&](Backend& b) -> Result<std::vector<Monitor>> { return b.monitors(); });
}

// A window's own webview goes by the window's label, so label_ can be passed to the backend's
// webview operations here and in navigate() and eval().
Result<std::string> Window::url() const {
  return on_window(core_, label_, [&](Backend& b) { return b.webview_url(label_); });
}
Result<void> Window::navigate(std::string url) const {
  return on_window(core_, label_, [&](Backend& b) { return b.navigate(label_, url); });
}
Result<void> Window::eval(std::string script) const {
  return on_window(core_, label_, [&](Backend& b) { return b.eval(label_, script); });
}

// Creates a further webview inside this window. The label is checked before the backend is called,
// and the registry is updated last.
Result<Webview> Window::add_child(WebviewConfig config) const {
  auto core = core_;
  return on_window(core_, label_, [&](Backend& b) -> Result<Webview> {
    if (!valid_label(config.label))
      return std::unexpected("invalid webview label `" + config.label + "`");
    // The lookup covers the webviews of all windows, not just this one, because a label alone has
    // to identify a webview.
    if (core->window_of_webview(config.label))
      return std::unexpected("a webview with label `" + config.label + "` already exists");
    // An app URL is resolved through the application handle; other kinds go to the backend as
    // given.
    std::string url = config.url.kind == WebviewUrl::Kind::app
                          ? AppHandle(core).app_url(config.url.value)
                          : config.url.value;
    // A failure here returns before the registry is touched, so no label is recorded for a webview
    // that was not created.
    if (auto r = b.create_child_webview(label_, config, url); !r) return std::unexpected(r.error());
    {
      // The lock covers only the list update and is released before the handle is built.
      std::lock_guard lock(core->registry_mutex);
      for (auto& w : core->windows)
        if (w.label == label_) w.webviews.push_back(config.label);
    }
    return Webview(core, config.label);
  });
}

// Reads the registry under its lock on the calling thread, without going through the loop. A
// window with no recorded webviews gives an empty list, while an unknown window is an error. The
// handles hold labels, so they may go stale once the lock is released.
Result<std::vector<Webview>> Window::webviews() const {
  std::lock_guard lock(core_->registry_mutex);
  for (const auto& w : core_->windows) {
    if (w.label != label_) continue;
    std::vector<Webview> out;
    out.reserve(w.webviews.size());
    for (const auto& v : w.webviews) out.emplace_back(core_, v);
    return out;
  }
  return std::unexpected(std::string("window not found"));
}

// Like Window, this holds only a label and a share of the core; whether the webview exists is
// checked when an operation runs.
Webview::Webview(std::shared_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

AppHandle Webview::app() const {
  return AppHandle(core_);
}

// Looks up the owner on each call instead of remembering it, so a webview that has been closed
// gives an error rather than an old window.
Result<Window> Webview::window() const {
  auto w = core_->window_of_webview(label_);
  if (!w) return std::unexpected(std::string("webview not found"));
  return Window(core_, *w);
}

Result<std::string> Webview::url() const {
  return on_webview(core_, label_, [&](Backend& b) { return b.webview_url(label_); });
}
Result<void> Webview::navigate(std::string url) const {
  return on_webview(core_, label_, [&](Backend& b) { return b.navigate(label_, url); });
}
Result<void> Webview::eval(std::string script) const {
  return on_webview(core_, label_, [&](Backend& b) { return b.eval(label_, script); });
}
Result<Bounds> Webview::bounds() const {
  return on_webview(core_, label_, [&](Backend& b) { return b.webview_bounds(label_); });
}
Result<void> Webview::set_bounds(Bounds bounds) const {
  return on_webview(core_, label_,
                    [&](Backend& b) { return b.set_webview_bounds(label_, bounds); });
}
Result<void> Webview::show() const {
  return on_webview(core_, label_, [&](Backend& b) { return b.set_webview_visible(label_, true); });
}
Result<void> Webview::hide() const {
  return on_webview(core_, label_,
                    [&](Backend& b) { return b.set_webview_visible(label_, false); });
}
Result<void> Webview::toggle_devtools() const {
  return on_webview(core_, label_, [&](Backend& b) { return b.toggle_devtools(label_); });
}
Result<std::optional<std::string>> Webview::user_agent() const {
  return on_webview(core_, label_, [&](Backend&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>{};
  });
}
Result<void> Webview::close() const {
  auto core = core_;
  return on_webview(core_, label_, [&](Backend& b) -> Result<void> {
    // A label that also names a window belongs to that window's own webview, which must not be
    // closed apart from it; only added children get past this point.
    if (core->has_window(label_))
      return std::unexpected(std::string("a window's own webview closes with its window"));
    if (auto r = b.close_webview(label_); !r) return r;
    std::lock_guard lock(core->registry_mutex);
    // Runs only after the backend has closed the webview, so a failed close leaves it registered.
    // Erasing from every window's list avoids looking up the owner, and lists without the label
    // stay as they are.
    for (auto& w : core->windows) std::erase(w.webviews, label_);
    return {};
  });
}

}  // namespace quarvel::shell
