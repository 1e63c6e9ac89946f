// Web views: the window's own view and child views, navigation, scripts and events to the page.
#include <cmath>

#include "common/uuid.h"
#include "shell/backends/gtk/bridge.h"
#include "shell/backends/gtk/gtk_backend_impl.h"

namespace quarvel::shell::gtk {

// The pointer is borrowed from the map's entry and lasts until forget_webview takes that entry
// out. Null for an unknown label, which callers turn into an error or a silent return.
WebviewRec* GtkBackend::find_webview(const std::string& label) {
  auto it = webviews_.find(label);
  return it == webviews_.end() ? nullptr : it->second.get();
}

// Scans by address, since WebKit's callbacks hand over a view and not a label. The pointer is only
// compared, never followed, so a view already forgotten gives null.
WebviewRec* GtkBackend::find_webview(WebKitWebView* view) {
  for (auto& [label, rec] : webviews_)
    if (rec->view == view) return rec.get();
  return nullptr;
}

Result<void> GtkBackend::no_webview() {
  return std::unexpected(std::string("webview not found"));
}

// Reads `rec.own` and fills in `rec.view`, plus the secret for an own view. The record is not
// registered here: the caller puts it in webviews_ before loading, or the callbacks connected
// below find no record and do nothing.
void GtkBackend::make_webview(WebviewRec& rec, const std::optional<std::string>& user_agent,
                              bool transparent) {
  GObjectRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  if (rec.own) {
    // The bridge and the plugins' scripts run only in top-level documents of the
    // application's own origin; a remote page loaded into the same view gets neither.
    std::string allow = std::string(kGtkAppOrigin) + "/*";
    // WebKit reads this list up to the null entry. It points into `allow`, which therefore has to
    // live as long as `add` is used.
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    auto add = [&](const std::string& source) {
      UserScriptRef script(
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
      webkit_user_content_manager_add_script(content.get(), script.get());
    };
    // A fresh secret for each own view, set before the script that carries it is built.
    // on_script_message compares incoming messages with this same field, so changing it later
    // would cut off the bridge already injected.
    rec.bridge_secret = common::uuid_v4();
    add(gtk::bridge_script(rec.bridge_secret));
    for (const auto& s : events_->init_scripts()) add(s);
    // Each call's answer goes back through the reply to its own message, so no script is
    // compiled per answer.
    std::string signal = "script-message-with-reply-received::" + std::string(gtk::kMessageChannel);
    // Connected before the channel is registered, so no message can arrive while nobody listens.
    g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(&GtkBackend::on_script_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), std::string(gtk::kMessageChannel).c_str(), nullptr);
  }
  // The context and the content manager can be given only at construction. The view takes its own
  // reference to the manager, so the local one may drop at the end of this function.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                            "user-content-manager", content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (user_agent) webkit_settings_set_user_agent(settings, user_agent->c_str());
  if (transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  // Pages do their own part (shell/prevent_default.h); what the engine does without asking a
  // page, its context menu and its print dialog, is refused here, in remote pages too.
  const SuppressedDefaults suppressed = events_->suppressed_defaults();
  // gtk_true returns TRUE whatever it is passed, which tells WebKit the signal was handled and
  // stops the default action.
  if (suppressed.context_menu)
    g_signal_connect(view, "context-menu", G_CALLBACK(&gtk_true), nullptr);
  if (suppressed.print) g_signal_connect(view, "print", G_CALLBACK(&gtk_true), nullptr);
  // `this` is the handlers' data, and forget_webview disconnects by that value; a handler added
  // with other data would outlive the record.
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), this);
  g_signal_connect(view, "notify::uri", G_CALLBACK(&GtkBackend::on_uri_changed), this);
  rec.view = view;
}

// Drops the record but not the widget, which the caller or the container destroys. The record
// leaves the map first, so lookups miss it at once, yet it stays alive in `rec` until the end.
// Handlers go before the load is stopped, as stopping can itself emit signals. An unknown label
// does nothing.
void GtkBackend::forget_webview(const std::string& label) {
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return;
  auto rec = std::move(it->second);
  webviews_.erase(it);
  g_signal_handlers_disconnect_by_data(rec->view, this);
  if (rec->inspector_watched)
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(rec->view), this);
  if (rec->own) {
    auto* content = webkit_web_view_get_user_content_manager(rec->view);
    g_signal_handlers_disconnect_by_data(content, this);
  }
  // The view stays until its container goes; a stopped load no longer reports.
  webkit_web_view_stop_loading(rec->view);
}

// Answers the overlay when it asks where a child goes; FALSE leaves the placement to the overlay.
// Position and size are rounded separately, halves away from zero: x 10.5 becomes 11, and a width
// of 0.4 rounds to 0 and is raised to 1.
gboolean GtkBackend::on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation,
                                       gpointer self) {
  auto* rec = static_cast<GtkBackend*>(self)->find_webview(WEBKIT_WEB_VIEW(widget));
  if (rec == nullptr) return FALSE;
  allocation->x = static_cast<int>(std::lround(rec->bounds.position.x));
  allocation->y = static_cast<int>(std::lround(rec->bounds.position.y));
  allocation->width = std::max(1, static_cast<int>(std::lround(rec->bounds.size.width)));
  allocation->height = std::max(1, static_cast<int>(std::lround(rec->bounds.size.height)));
  return TRUE;
}

// The window and the label are checked before anything is built, so a refusal leaves no trace.
Result<void> GtkBackend::create_child_webview(const std::string& window, const WebviewConfig& c,
                                              const std::string& url) {
  auto* w = find_window(window);
  if (w == nullptr) return no_window();
  if (find_webview(c.label))
    return std::unexpected("a webview with label `" + c.label + "` already exists");
  auto rec = std::make_unique<WebviewRec>();
  rec->backend = this;
  rec->label = c.label;
  rec->window = window;
  // Not an own view: it gets no bridge, no init scripts, no application files and no events.
  rec->own = false;
  rec->requested_url = url;
  rec->bounds = c.bounds;
  make_webview(*rec, c.user_agent, c.transparent);
  // Kept aside because `rec` is null after the move below. Registering comes before the overlay
  // and the load, whose callbacks look the view up in webviews_.
  WebKitWebView* view = rec->view;
  webviews_[c.label] = std::move(rec);
  w->children.push_back(c.label);
  gtk_overlay_add_overlay(w->overlay, GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, url.c_str());
  return {};
}

Result<void> GtkBackend::close_webview(const std::string& label) {
  auto* rec = find_webview(label);
  if (rec == nullptr) return no_webview();
  if (rec->own)
    return std::unexpected(std::string("a window's own webview closes with its window"));
  // Copied out first: forget_webview frees the record, and the widget is still to be destroyed
  // after it.
  WebKitWebView* view = rec->view;
  if (auto* w = find_window(rec->window)) std::erase(w->children, label);
  forget_webview(label);
  gtk_widget_destroy(GTK_WIDGET(view));
  return {};
}

Result<std::string> GtkBackend::webview_url(const std::string& label) {
  auto* rec = find_webview(label);
  if (rec == nullptr) return std::unexpected(std::string("webview not found"));
  // Only a committed document speaks for the view: a navigation still in flight has not
  // replaced the page whose scripts may be calling.
  return rec->committed_url.empty() ? rec->requested_url : rec->committed_url;
}

// Success means the load was started. committed_url keeps the old page until on_load_changed sees
// the commit, so webview_url still answers with that page meanwhile.
Result<void> GtkBackend::navigate(const std::string& label, const std::string& url) {
  auto* rec = find_webview(label);
  if (rec == nullptr) return no_webview();
  rec->requested_url = url;
  webkit_web_view_load_uri(rec->view, url.c_str());
  return {};
}

// Runs in whatever document the view shows, with no check of its origin. No callback is given, so
// the script's result and its errors are dropped, and success says only that it was handed over.
Result<void> GtkBackend::eval(const std::string& label, const std::string& script) {
  auto* rec = find_webview(label);
  if (rec == nullptr) return no_webview();
  webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

Result<Bounds> GtkBackend::webview_bounds(const std::string& label) {
  auto* rec = find_webview(label);
  if (rec == nullptr) return std::unexpected(std::string("webview not found"));
  // An own view has no stored bounds to trust: it is measured from its window, at 0,0. If the
  // window is not found, the record's bounds are returned.
  if (rec->own) {
    if (auto* w = find_window(rec->window)) {
      int width = 0;
      int height = 0;
      gtk_window_get_size(w->window.get(), &width, &height);
      return Bounds{{0, 0}, {static_cast<double>(width), static_cast<double>(height)}};
    }
  }
  return rec->bounds;
}

Result<void> GtkBackend::set_webview_bounds(const std::string& label, Bounds bounds) {
  auto* rec = find_webview(label);
  if (rec == nullptr) return no_webview();
  if (rec->own) return std::unexpected(std::string("a window's own webview fills its window"));
  // Only stored here; the resize makes the overlay ask on_child_position again, so the view moves
  // at the next layout, after this returns.
  rec->bounds = bounds;
  if (auto* w = find_window(rec->window)) gtk_widget_queue_resize(GTK_WIDGET(w->overlay));
  return {};
}

Result<void> GtkBackend::set_webview_visible(const std::string& label, bool visible) {
  auto* rec = find_webview(label);
  if (rec == nullptr) return no_webview();
  if (visible)
    gtk_widget_show(GTK_WIDGET(rec->view));
  else
    gtk_widget_hide(GTK_WIDGET(rec->view));
  return {};
}

Result<void> GtkBackend::toggle_devtools(const std::string& label) {
  auto* rec = find_webview(label);
  if (rec == nullptr) return no_webview();
  // The inspector needs the engine's developer extras, which stay off until it is first asked
  // for, so the page's context menu offers no inspector before that.
  WebKitSettings* settings = webkit_web_view_get_settings(rec->view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(rec->view);
  // Connected once per view; otherwise each toggle would add another handler. The view is attached
  // to the inspector because the signal passes only the inspector.
  if (!rec->inspector_watched) {
    // The user may close the inspector's window himself.
    g_object_set_data(G_OBJECT(inspector), "quarvel-view", rec->view);
    g_signal_connect(inspector, "closed", G_CALLBACK(&GtkBackend::on_inspector_closed), this);
    rec->inspector_watched = true;
  }
  if (rec->devtools_open) {
    webkit_web_inspector_close(inspector);
    rec->devtools_open = false;
  } else {
    webkit_web_inspector_show(inspector);
    rec->devtools_open = true;
  }
  return {};
}

// Keeps devtools_open true to the screen, so the next toggle opens the inspector again instead of
// closing one already gone.
void GtkBackend::on_inspector_closed(WebKitWebInspector* inspector, gpointer self) {
  auto* view = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(inspector), "quarvel-view"));
  if (auto* rec = static_cast<GtkBackend*>(self)->find_webview(view)) rec->devtools_open = false;
}

// Events reach only the application's own documents: a remote page shown in a view could
// otherwise define the dispatch hook and read every event the application emits.
void GtkBackend::deliver_event(const std::string& label, const std::string& name,
                               const Json& payload) {
  auto* rec = find_webview(label);
  // Judged by the committed document, not the requested one. An event that fails the test is
  // dropped without a report and is not kept for later.
  if (rec == nullptr || !rec->own || !gtk::is_page_of(rec->committed_url, kGtkAppOrigin)) return;
  std::string script = gtk::event_script(name, payload);
  webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Channel messages go, like events, only to the application's own documents.
void GtkBackend::deliver_channel_message(const std::string& label, std::uint64_t channel,
                                         std::uint64_t index, const Json& message) {
  // Nothing is queued here either: a message for a view that is gone or shows another origin is
  // lost, and the caller is not told.
  auto* rec = find_webview(label);
  if (rec == nullptr || !rec->own || !gtk::is_page_of(rec->committed_url, kGtkAppOrigin)) return;
  std::string script = gtk::channel_script(channel, index, message);
  webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* b = static_cast<GtkBackend*>(self);
  auto* rec = b->find_webview(view);
  if (rec == nullptr) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri != nullptr ? uri : "";
  // A copy, and `rec` is not touched after page_load, so the callback may close this view.
  std::string label = rec->label;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      rec->provisional = true;
      b->events_->page_load(label, {PageLoadEvent::Kind::started, url});
      break;
    case WEBKIT_LOAD_COMMITTED:
      rec->provisional = false;
      // From here on the origin checks and webview_url go by the new document.
      rec->committed_url = url;
      break;
    case WEBKIT_LOAD_FINISHED:
      // A load that fails before its commit also ends here, so the flag is cleared while
      // committed_url stays as it was.
      rec->provisional = false;
      b->events_->page_load(label, {PageLoadEvent::Kind::finished, url});
      break;
    default:
      break;
  }
}

// Same-document navigations (history pushes, fragments) change the URI without a commit.
void GtkBackend::on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
  auto* rec = static_cast<GtkBackend*>(self)->find_webview(view);
  // During a provisional load the URI may be that of the page to come; taking it would let the old
  // document pass for the new one. Once committed, a push from /a to /b is followed.
  if (rec == nullptr || rec->provisional || rec->committed_url.empty()) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr) rec->committed_url = uri;
}

}  // namespace quarvel::shell::gtk
