// Windows: creation, the setters, geometry and the monitors.
#include <cmath>

#include "shell/backends/gtk/gtk_backend_impl.h"

namespace quarvel::shell::gtk {

namespace {

// Halves round away from zero: 801 pixels at scale 2 is 400.5 and becomes 401. The scale must not
// be zero, which `scale_of` ensures by never returning less than 1.
std::int32_t to_logical_px(std::int64_t physical, int scale) {
  return static_cast<std::int32_t>(std::lround(static_cast<double>(physical) / scale));
}

}  // namespace

int GtkBackend::scale_of(GtkWidget* widget) const {
  return std::max(1, gtk_widget_get_scale_factor(widget));
}

// The pointer is borrowed from `windows_` and dies with the entry, so look it up again after
// anything that could destroy the window.
WindowRec* GtkBackend::find_window(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Result<void> GtkBackend::no_window() {
  return std::unexpected(std::string("window not found"));
}

// Each call replaces the whole set of hints, so both limits are rebuilt from the record every
// time. With neither limit set the mask is 0, which lifts the earlier ones. Run it after changing
// `min_size` or `max_size`, as storing them alone has no effect on the toolkit.
void GtkBackend::apply_geometry_hints(WindowRec& w) {
  GdkGeometry geometry{};
  int mask = 0;
  if (w.min_size) {
    geometry.min_width = static_cast<int>(std::lround(w.min_size->width));
    geometry.min_height = static_cast<int>(std::lround(w.min_size->height));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (w.max_size) {
    geometry.max_width = static_cast<int>(std::lround(w.max_size->width));
    geometry.max_height = static_cast<int>(std::lround(w.max_size->height));
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(w.window.get(), nullptr, &geometry,
                                static_cast<GdkWindowHints>(mask));
}

// A picture whose bytes do not fill its size is none, rather than read past its end. The
// pixbuf keeps its own copy, so what shows it outlives the configuration it came from.
GObjectRef<GdkPixbuf> pixbuf_of(const Image& image) {
  // Each pixel takes four bytes, so a 16x16 picture must hold exactly 1024, in rows of 64.
  // Widening the width first keeps the product from being computed in a narrower type.
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return {};
  // `g_bytes_new` copies the pixels and the pixbuf takes its own reference to that copy, so
  // dropping `bytes` on return does not pull the data from under it.
  GBytesRef bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return GObjectRef<GdkPixbuf>(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4)));
}

// A missing or malformed icon is not an error: the window keeps the icon it would have had anyway.
void GtkBackend::apply_window_icon(GtkWindow* window, const std::optional<Image>& icon) {
  if (!icon) return;
  if (auto pixbuf = pixbuf_of(*icon)) gtk_window_set_icon(window, pixbuf.get());
}

Result<void> GtkBackend::create_window(const WindowConfig& c, const std::string& url) {
  // A window and its own web view share one label, so the name must be free among both. A child
  // web view inside another window also blocks it.
  if (find_window(c.label) || find_webview(c.label))
    return std::unexpected("a window with label `" + c.label + "` already exists");
  // The record lives on the heap, so its address stays the same when ownership moves into
  // `windows_`. The signal handlers connected below rely on that.
  auto rec = std::make_unique<WindowRec>();
  rec->backend = this;
  rec->label = c.label;
  rec->window = sink_widget(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  auto* window = rec->window.get();
  gtk_window_set_title(window, c.title.c_str());
  // The label as the window's role lets desktop tools (and tests) tell same-titled windows apart.
  gtk_window_set_role(window, c.label.c_str());
  // Sizes in the configuration are logical units, which the toolkit uses too, so they are rounded
  // but not scaled. Without one the window starts at 800x600.
  auto size = c.inner_size.value_or(LogicalSize{800, 600});
  gtk_window_set_default_size(window, static_cast<int>(std::lround(size.width)),
                              static_cast<int>(std::lround(size.height)));
  rec->min_size = c.min_inner_size;
  rec->max_size = c.max_inner_size;
  if (rec->min_size || rec->max_size) apply_geometry_hints(*rec);
  // An explicit position wins over centring; with neither, placement is left to the window
  // manager.
  if (c.position)
    gtk_window_move(window, static_cast<int>(std::lround(c.position->x)),
                    static_cast<int>(std::lround(c.position->y)));
  else if (c.center)
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window, c.decorations);
  gtk_window_set_resizable(window, c.resizable);
  gtk_window_set_keep_above(window, c.always_on_top);
  // The toolkit offers no getter for keep-above, so the record holds the value for `window_state`.
  rec->always_on_top = c.always_on_top;
  rec->shadow = c.shadow;
  gtk_window_set_skip_taskbar_hint(window, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, c.skip_taskbar);
  gtk_window_set_focus_on_map(window, c.focused);
  apply_window_icon(window, c.icon);
  // The window is not on screen yet; the toolkit remembers both requests and applies them when it
  // is mapped.
  if (c.maximized) gtk_window_maximize(window);
  if (c.fullscreen) gtk_window_fullscreen(window);

  rec->overlay = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(rec->overlay));
  // This handler receives the backend, not the record, so the disconnect by record in
  // `destroy_quietly` does not cover it.
  g_signal_connect(rec->overlay, "get-child-position", G_CALLBACK(&GtkBackend::on_child_position),
                   this);

  // The window's own web view carries the window's label both as its name and as its owner.
  // `destroy_quietly` counts on this when it forgets a web view under the window's label.
  auto view = std::make_unique<WebviewRec>();
  view->backend = this;
  view->label = c.label;
  view->window = c.label;
  view->own = true;
  view->requested_url = url;
  make_webview(*view, c.user_agent, c.transparent);
  gtk_container_add(GTK_CONTAINER(rec->overlay), GTK_WIDGET(view->view));
  // A fixed window is sized by its content's request, so the overlay is made to ask for the wanted
  // size; `set_resizable` and `set_inner_size` maintain the same request later.
  if (!c.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(rec->overlay), static_cast<int>(std::lround(size.width)),
                                static_cast<int>(std::lround(size.height)));
  }

  // These handlers all take the record as their data, and teardown disconnects them by that
  // pointer. A new handler that uses the record must be connected the same way, or it could run on
  // freed memory.
  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkBackend::on_delete), rec.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(&GtkBackend::on_configure), rec.get());
  g_signal_connect(window, "size-allocate", G_CALLBACK(&GtkBackend::on_size_allocate), rec.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(&GtkBackend::on_window_state),
                   rec.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkBackend::on_focus_in), rec.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkBackend::on_focus_out), rec.get());
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(&GtkBackend::on_scale_changed),
                   rec.get());

  // Taken before `view` is moved into the map, after which the local pointer is empty.
  WebKitWebView* web_view = view->view;
  // Shows the contents but not the window, which stays hidden until it is shown below or by
  // `set_visible`.
  gtk_widget_show_all(GTK_WIDGET(rec->overlay));
  // Gives the first geometry check a scale to compare with, so it does not announce the starting
  // scale as a change. Size and position stay unset and are filled in silently by that check.
  rec->reported_scale = scale_of(GTK_WIDGET(window));
  // Both records are registered before the load starts, so code that looks the label up during
  // loading finds them.
  windows_[c.label] = std::move(rec);
  webviews_[c.label] = std::move(view);
  webkit_web_view_load_uri(web_view, url.c_str());
  if (c.visible) {
    gtk_widget_show(GTK_WIDGET(window));
    if (c.focused) gtk_window_present(window);
  }
  return {};
}

// Forgets a window and everything in it; answers whether it existed.
bool GtkBackend::destroy_quietly(const std::string& label_ref) {
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): label_ref may be erased below
  const std::string label = label_ref;
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  // The record leaves the map before teardown starts, so a lookup made meanwhile no longer finds a
  // half-destroyed window.
  std::unique_ptr<WindowRec> rec = std::move(it->second);
  windows_.erase(it);
  // Destroying a window can emit focus and state signals. Disconnecting first keeps them from
  // reaching handlers that would use the record or report events for a window being removed.
  g_signal_handlers_disconnect_by_data(rec->window.get(), rec.get());
  // The loop walks a copy of the child labels, so it stays valid if forgetting a web view edits
  // the window's own list.
  for (auto labels = rec->children; const auto& child : labels) forget_webview(child);
  forget_webview(label);
  rec.reset();  // destroys the window
  return true;
}

// The event goes out only after the window has left the map, so a listener that asks about it is
// told it does not exist. `destroy_quietly` does the same work without the event.
Result<void> GtkBackend::destroy_window(const std::string& label) {
  if (!destroy_quietly(label)) return no_window();
  report_window_destroyed(*events_, label);
  return {};
}

// Runs `f` at once on the record, so the setters can capture their arguments by reference. Success
// means only that the window was found: many of these calls are requests that the window manager
// may carry out later or ignore.
template <class F>
Result<void> GtkBackend::with_window(const std::string& label, F f) {
  auto* w = find_window(label);
  if (w == nullptr) return no_window();
  f(*w);
  return {};
}

Result<void> GtkBackend::set_visible(const std::string& l, bool visible) {
  return with_window(l, [&](WindowRec& w) {
    if (visible) {
      gtk_widget_show(GTK_WIDGET(w.window.get()));
    } else {
      gtk_widget_hide(GTK_WIDGET(w.window.get()));
    }
  });
}

Result<void> GtkBackend::set_focus(const std::string& l) {
  return with_window(l, [&](WindowRec& w) {
    // Presenting a hidden window would also show it, so the request is skipped in that case and
    // still counts as success.
    if (gtk_widget_get_visible(GTK_WIDGET(w.window.get()))) gtk_window_present(w.window.get());
  });
}

// This only asks; the flag that `window_state` returns changes when the window-state signal
// arrives, so reading it right after the call may give the old value. Maximizing and fullscreen
// work the same way.
Result<void> GtkBackend::set_minimized(const std::string& l, bool on) {
  return with_window(l, [&](WindowRec& w) {
    if (on) {
      gtk_window_iconify(w.window.get());
    } else {
      gtk_window_deiconify(w.window.get());
    }
  });
}

Result<void> GtkBackend::set_maximized(const std::string& l, bool on) {
  return with_window(l, [&](WindowRec& w) {
    if (on) {
      gtk_window_maximize(w.window.get());
    } else {
      gtk_window_unmaximize(w.window.get());
    }
  });
}

Result<void> GtkBackend::set_fullscreen(const std::string& l, bool on) {
  return with_window(l, [&](WindowRec& w) {
    if (on) {
      gtk_window_fullscreen(w.window.get());
    } else {
      gtk_window_unfullscreen(w.window.get());
    }
  });
}

Result<void> GtkBackend::set_title(const std::string& l, const std::string& title) {
  return with_window(l, [&](WindowRec& w) { gtk_window_set_title(w.window.get(), title.c_str()); });
}

Result<void> GtkBackend::set_decorations(const std::string& l, bool on) {
  return with_window(l, [&](WindowRec& w) { gtk_window_set_decorated(w.window.get(), on); });
}

// Drawn by the window manager here: there is nothing to switch, the value is kept.
Result<void> GtkBackend::set_shadow(const std::string& l, bool on) {
  return with_window(l, [&](WindowRec& w) { w.shadow = on; });
}

Result<void> GtkBackend::set_resizable(const std::string& l, bool on) {
  return with_window(l, [&](WindowRec& w) {
    // A window that is not resizable takes its default size grown to its content's request:
    // both become the current size, not the creation size or the web view's natural one.
    int width = 0;
    int height = 0;
    gtk_window_get_size(w.window.get(), &width, &height);
    // A request of -1 removes the fixed size, without which the user could not shrink the window
    // below it. When locking, a window created at 800x600 and dragged to 1000x700 is held at
    // 1000x700.
    if (on) {
      gtk_widget_set_size_request(GTK_WIDGET(w.overlay), -1, -1);
    } else {
      gtk_widget_set_size_request(GTK_WIDGET(w.overlay), width, height);
    }
    gtk_window_set_default_size(w.window.get(), width, height);
    gtk_window_set_resizable(w.window.get(), on);
  });
}

Result<void> GtkBackend::set_always_on_top(const std::string& l, bool on) {
  return with_window(l, [&](WindowRec& w) {
    gtk_window_set_keep_above(w.window.get(), on);
    w.always_on_top = on;
  });
}

Result<void> GtkBackend::set_skip_taskbar(const std::string& l, bool skip) {
  return with_window(l, [&](WindowRec& w) {
    gtk_window_set_skip_taskbar_hint(w.window.get(), skip);
    gtk_window_set_skip_pager_hint(w.window.get(), skip);
  });
}

// The caller gives device pixels and the toolkit takes whole logical units, so odd sizes shift
// slightly: 1601 pixels at scale 2 become 801 units, or 1602 pixels. The lower bound of 1 is there
// because the toolkit rejects a resize to zero.
Result<void> GtkBackend::set_inner_size(const std::string& l, PhysicalSize size) {
  return with_window(l, [&](WindowRec& w) {
    int scale = scale_of(GTK_WIDGET(w.window.get()));
    int width = std::max(1, to_logical_px(size.width, scale));
    int height = std::max(1, to_logical_px(size.height, scale));
    // In a fixed window the overlay's request decides the size, so it has to change too or the
    // resize would have no effect.
    if (!gtk_window_get_resizable(w.window.get()))
      gtk_widget_set_size_request(GTK_WIDGET(w.overlay), width, height);
    gtk_window_set_default_size(w.window.get(), width, height);
    gtk_window_resize(w.window.get(), width, height);
  });
}

// The limit is stored as an unrounded logical size, so 801 pixels at scale 2 is kept as 400.5 and
// only the hint becomes 401. Passing none drops the minimum, while a maximum from creation
// survives because the hints are rebuilt from both.
Result<void> GtkBackend::set_min_inner_size(const std::string& l,
                                            std::optional<PhysicalSize> size) {
  return with_window(l, [&](WindowRec& w) {
    int scale = scale_of(GTK_WIDGET(w.window.get()));
    if (size) {
      w.min_size = LogicalSize{static_cast<double>(size->width) / scale,
                               static_cast<double>(size->height) / scale};
    } else {
      w.min_size.reset();
    }
    apply_geometry_hints(w);
  });
}

// The position is converted with the scale the window has now, even if it is being moved to a
// monitor with another one.
Result<void> GtkBackend::set_outer_position(const std::string& l, PhysicalPosition p) {
  return with_window(l, [&](WindowRec& w) {
    int scale = scale_of(GTK_WIDGET(w.window.get()));
    gtk_window_move(w.window.get(), to_logical_px(p.x, scale), to_logical_px(p.y, scale));
  });
}

// The toolkit answers in logical units and everything returned is multiplied by the scale. A frame
// at 10,20 measuring 800x630 at scale 2 gives an outer position of 20,40 and an outer size of
// 1600x1260.
GtkBackend::Geometry GtkBackend::geometry_of(WindowRec& w) {
  Geometry g;
  g.scale = scale_of(GTK_WIDGET(w.window.get()));
  int width = 0;
  int height = 0;
  gtk_window_get_size(w.window.get(), &width, &height);
  g.inner_size = {static_cast<std::uint32_t>(std::max(0, width) * g.scale),
                  static_cast<std::uint32_t>(std::max(0, height) * g.scale)};
  g.outer_size = g.inner_size;
  // There is no underlying window before the widget is realized, and frame extents mean little
  // until it is mapped. Until then the outer size equals the inner one and both positions are the
  // toolkit's single answer.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window.get()));
  if (gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w.window.get()))) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    int x = 0;
    int y = 0;
    // The origin is the corner of the client area, while the frame above includes the window
    // manager's border and title bar; their difference is the decoration's offset.
    gdk_window_get_origin(gdk, &x, &y);
    g.outer_position = {frame.x * g.scale, frame.y * g.scale};
    g.outer_size = {static_cast<std::uint32_t>(std::max(0, frame.width) * g.scale),
                    static_cast<std::uint32_t>(std::max(0, frame.height) * g.scale)};
    g.inner_position = {x * g.scale, y * g.scale};
  } else {
    int x = 0;
    int y = 0;
    gtk_window_get_position(w.window.get(), &x, &y);
    g.outer_position = g.inner_position = {x * g.scale, y * g.scale};
  }
  return g;
}

Result<GtkBackend::WindowState> GtkBackend::window_state(const std::string& l) {
  auto* w = find_window(l);
  if (w == nullptr) return std::unexpected(std::string("window not found"));
  WindowState s;
  const char* title = gtk_window_get_title(w->window.get());
  s.title = title != nullptr ? title : "";
  s.visible = gtk_widget_get_visible(GTK_WIDGET(w->window.get()));
  // These three come from the last window-state signal saved by `on_window_state`; most other
  // values are asked from the toolkit at this moment.
  s.minimized = (w->state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  s.maximized = (w->state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s.fullscreen = (w->state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  s.focused = s.visible && gtk_window_is_active(w->window.get());
  s.decorations = gtk_window_get_decorated(w->window.get());
  s.shadow = w->shadow;
  s.resizable = gtk_window_get_resizable(w->window.get());
  s.always_on_top = w->always_on_top;
  s.skip_taskbar = gtk_window_get_skip_taskbar_hint(w->window.get());
  s.closable = gtk_window_get_deletable(w->window.get());
  // The toolkit maximizes only windows the user may resize, and has no switch for minimizing.
  s.maximizable = s.resizable;
  s.minimizable = true;
  s.enabled = gtk_widget_get_sensitive(GTK_WIDGET(w->window.get()));
  s.theme = theme_now();
  auto g = geometry_of(*w);
  s.scale_factor = g.scale;
  s.inner_size = g.inner_size;
  s.outer_size = g.outer_size;
  s.inner_position = g.inner_position;
  s.outer_position = g.outer_position;
  // The minimum is stored in logical units and converted at the current scale, so the pixel figure
  // changes when the window moves to a monitor with another scale.
  if (w->min_size) s.min_inner_size = to_physical(*w->min_size, static_cast<double>(g.scale));
  return s;
}

std::vector<Monitor> GtkBackend::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  // Some displays name no primary monitor. The pointer is then null, nothing matches it below, and
  // the list keeps the toolkit's order.
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    Monitor monitor;
    const char* model = gdk_monitor_get_model(m);
    // A monitor without a model is named by its toolkit index, such as "monitor-1" for the second,
    // which may differ from its place in the returned list. Two monitors of one model share a
    // name, so it is not a unique key.
    monitor.name = model != nullptr && *model != '\0' ? model : "monitor-" + std::to_string(i);
    // Monitor geometry is in logical units: 1920x1080 at scale 2 is returned as 3840x2160.
    monitor.position = {r.x * scale, r.y * scale};
    monitor.size = {static_cast<std::uint32_t>(r.width * scale),
                    static_cast<std::uint32_t>(r.height * scale)};
    monitor.scale_factor = scale;
    // The primary monitor goes to the front wherever the toolkit lists it, and the others keep
    // their relative order.
    if (m == primary) {
      out.insert(out.begin(), std::move(monitor));
    } else {
      out.push_back(std::move(monitor));
    }
  }
  return out;
}

}  // namespace quarvel::shell::gtk
