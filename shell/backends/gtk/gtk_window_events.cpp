// Window events: close requests, geometry bursts folded into one check, focus.
#include "shell/backends/gtk/gtk_backend_impl.h"

namespace quarvel::shell::gtk {

gboolean GtkBackend::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  // The shell decides: it destroys the window unless a handler prevents the close.
  std::string label = w->label;
  // A handler may destroy the window during this call and free its record, so the label passed on
  // is a local copy and `w` is not used afterwards.
  w->backend->events_->window_close_requested(label);
  // TRUE stops the toolkit's default handling, which would destroy the widget while its record is
  // still in `windows_`.
  return TRUE;
}

// Toolkit geometry notifications come in bursts; one check after them reports what changed.
void GtkBackend::queue_geometry_check(WindowRec& w) {
  // The flag limits each window to one pending check, so a drag that sends fifty notifications
  // before the deferred task runs costs one comparison.
  if (w.geometry_check_queued) return;
  w.geometry_check_queued = true;
  // The task captures the label and a weak handle, not the record or `this`, because the window or
  // the whole backend may be gone when it runs.
  events_->defer([alive = std::weak_ptr<GtkBackend*>(alive_), label = w.label] {
    auto self = alive.lock();
    if (!self || *self == nullptr) return;
    (*self)->check_geometry(label);
  });
}

void GtkBackend::check_geometry(const std::string& label) {
  auto* w = find_window(label);
  if (w == nullptr) return;
  // Cleared before the mapped test, so a check that finds the window hidden still lets the next
  // notification queue another.
  w->geometry_check_queued = false;
  if (!gtk_widget_get_mapped(GTK_WIDGET(w->window.get()))) return;
  auto g = geometry_of(*w);
  // The scale event carries the new size and stores it as reported, so the same change is not sent
  // again as a resize. A window of 800x600 units going from scale 1 to 2 gives one event with
  // 1600x1200.
  if (g.scale != w->reported_scale) {
    w->reported_scale = g.scale;
    w->reported_size = g.inner_size;
    WindowEvent e;
    e.kind = WindowEvent::Kind::scale_factor_changed;
    e.scale_factor = g.scale;
    e.size = g.inner_size;
    events_->window_event(label, e);
  }
  if (w->reported_size != g.inner_size) {
    // The first reading only sets the baseline, since a window that has just appeared has not been
    // resized.
    bool first = !w->reported_size;
    w->reported_size = g.inner_size;
    if (!first) {
      WindowEvent e;
      e.kind = WindowEvent::Kind::resized;
      e.size = g.inner_size;
      events_->window_event(label, e);
    }
  }
  // A listener may destroy the window while handling the resize, so the label is looked up again
  // before `w` is used for the position.
  if (find_window(label) == nullptr) return;
  if (w->reported_position != g.outer_position) {
    bool first = !w->reported_position;
    w->reported_position = g.outer_position;
    if (!first) {
      WindowEvent e;
      e.kind = WindowEvent::Kind::moved;
      e.position = g.outer_position;
      events_->window_event(label, e);
    }
  }
}

gboolean GtkBackend::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->backend->queue_geometry_check(*w);
  return FALSE;
}

void GtkBackend::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->backend->queue_geometry_check(*w);
}

void GtkBackend::on_scale_changed(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->backend->queue_geometry_check(*w);
}

gboolean GtkBackend::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  // Stored at once rather than in the deferred check, because `window_state` reads the minimized,
  // maximized and fullscreen flags from here.
  w->state = event->new_window_state;
  w->backend->queue_geometry_check(*w);
  return FALSE;
}

void GtkBackend::report_focus(WindowRec& w, bool focused) {
  // Repeated focus signals with the same value stop here, so listeners hear only changes. The
  // field is updated before the event goes out, so a nested call compares against the new value.
  if (w.focused == focused) return;
  w.focused = focused;
  WindowEvent e;
  e.kind = WindowEvent::Kind::focused;
  e.focused = focused;
  events_->window_event(w.label, e);
}

gboolean GtkBackend::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->backend->report_focus(*w, true);
  return FALSE;
}

gboolean GtkBackend::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* w = static_cast<WindowRec*>(data);
  w->backend->report_focus(*w, false);
  return FALSE;
}

}  // namespace quarvel::shell::gtk
