#include "shell/backends/gtk/gtk_backend.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// The indicator library marks its own header's API deprecated in favour of a newer protocol
// library Debian 12 does not ship.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "log/log.h"
#include "shell/backends/gtk/bridge.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace quarvel::shell {

namespace {

constexpr const char* kScheme = "quarvel-app";
constexpr const char* kHost = "localhost";
constexpr std::string_view kLogTarget = "quarvel_shell_gtk";

// Runs `fn` on the toolkit's loop: at once when the calling thread owns the loop's context,
// queued otherwise. Safe from any thread.
void invoke_on_loop(std::function<void()> fn) {
  using Fn = std::function<void()>;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
}

std::int32_t to_logical_px(std::int64_t physical, int scale) {
  return static_cast<std::int32_t>(std::lround(static_cast<double>(physical) / scale));
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Internal Server Error";
  }
}

// Answers a scheme request with a complete response. `allow_origin`, when given, is the one
// origin whose scripts may read the body across origins.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& mime_type,
                    std::vector<std::uint8_t> body, const char* allow_origin = nullptr) {
  auto* bytes = new std::vector<std::uint8_t>(std::move(body));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                        reason_phrase(status));
  const char* type = mime_type.empty() ? "application/octet-stream" : mime_type.c_str();
  webkit_uri_scheme_response_set_content_type(response, type);
  if (allow_origin != nullptr) {
    // Headers given here replace the response's own, its content type included.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

class GtkBackend;

struct WebviewRec {
  GtkBackend* backend = nullptr;
  std::string label;
  std::string window;
  bool own = false;  // a window's own web view: the bridge and the asset protocol
  WebKitWebView* view = nullptr;
  std::string requested_url;
  std::string committed_url;
  bool provisional = false;
  // Bumped when a new document commits: answers for calls of an older document are dropped.
  std::uint64_t document = 0;
  Bounds bounds;
};

struct WindowRec {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  GtkOverlay* overlay = nullptr;
  std::vector<std::string> children;
  std::optional<LogicalSize> min_size;  // toolkit units
  std::optional<LogicalSize> max_size;
  bool always_on_top = false;
  bool shadow = true;
  GdkWindowState state = static_cast<GdkWindowState>(0);
  bool focused = false;
  bool geometry_check_queued = false;
  std::optional<PhysicalSize> reported_size;
  std::optional<PhysicalPosition> reported_position;
  int reported_scale = 1;
};

struct TrayRec {
  GtkBackend* backend = nullptr;
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::filesystem::path icon_dir;
  int icon_serial = 0;
};

class GtkBackend final : public Backend {
 public:
  GtkBackend() : alive_(std::make_shared<GtkBackend*>(this)) {
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, kScheme, &GtkBackend::on_scheme_request, this,
                                           nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    const std::string asset_scheme(kAssetProtocolScheme);
    webkit_web_context_register_uri_scheme(context_, asset_scheme.c_str(),
                                           &GtkBackend::on_asset_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme.c_str());
  }

  ~GtkBackend() override {
    *alive_ = nullptr;
    alive_.reset();
    while (!windows_.empty()) destroy_quietly(std::string(windows_.begin()->first));
    while (!trays_.empty()) (void)remove_tray(std::string(trays_.begin()->first));
    if (wake_source_ != nullptr) {
      g_source_destroy(wake_source_);
      g_source_unref(wake_source_);
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    g_object_unref(context_);
  }

  std::string name() const override { return "gtk"; }
  void attach(BackendEvents* events) override { events_ = events; }
  std::string app_origin() const override { return std::string(kGtkAppOrigin); }

  // ------------------------------------------------------------------------------- the loop

  void wake() override {
    if (wake_pending_.exchange(true)) return;
    std::lock_guard lock(wake_mutex_);
    if (wake_source_ != nullptr) {
      g_source_destroy(wake_source_);
      g_source_unref(wake_source_);
    }
    wake_source_ = g_idle_source_new();
    g_source_set_priority(wake_source_, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        wake_source_,
        [](gpointer self) -> gboolean {
          static_cast<GtkBackend*>(self)->on_wake();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(wake_source_, nullptr);
  }

  void on_wake() {
    wake_pending_ = false;
    if (drain_) drain_();
  }

  void run(std::function<void()> drain) override {
    drain_ = std::move(drain);
    if (loop_ == nullptr) loop_ = g_main_loop_new(nullptr, FALSE);
    if (stop_requested_.exchange(false)) {
      drain_ = nullptr;
      return;
    }
    wake();
    g_main_loop_run(loop_);
    stop_requested_ = false;
    drain_ = nullptr;
  }

  void stop() override {
    if (loop_ != nullptr && g_main_loop_is_running(loop_)) {
      g_main_loop_quit(loop_);
    } else {
      stop_requested_ = true;
    }
  }

  // -------------------------------------------------------------------------------- windows

  int scale_of(GtkWidget* widget) const { return std::max(1, gtk_widget_get_scale_factor(widget)); }

  WindowRec* find_window(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  WebviewRec* find_webview(const std::string& label) {
    auto it = webviews_.find(label);
    return it == webviews_.end() ? nullptr : it->second.get();
  }
  WebviewRec* find_webview(WebKitWebView* view) {
    for (auto& [label, rec] : webviews_)
      if (rec->view == view) return rec.get();
    return nullptr;
  }

  static Result<void> no_window() { return std::unexpected(std::string("window not found")); }
  static Result<void> no_webview() { return std::unexpected(std::string("webview not found")); }

  void apply_geometry_hints(WindowRec& w) {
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
    gtk_window_set_geometry_hints(w.window, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
  }

  WebKitWebView* make_webview(bool own, const std::optional<std::string>& user_agent,
                              bool transparent) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (own) {
      // The bridge and the plugins' scripts run only in top-level documents of the
      // application's own origin; a remote page loaded into the same view gets neither.
      std::string allow = std::string(kGtkAppOrigin) + "/*";
      const gchar* allow_list[] = {allow.c_str(), nullptr};
      auto add = [&](const std::string& source) {
        WebKitUserScript* script = webkit_user_script_new(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
      };
      add(std::string(gtk::bridge_script()));
      for (const auto& s : events_->init_scripts()) add(s);
      std::string signal = "script-message-received::" + std::string(gtk::kMessageChannel);
      g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkBackend::on_script_message), this);
      webkit_user_content_manager_register_script_message_handler(
          content, std::string(gtk::kMessageChannel).c_str());
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (user_agent) webkit_settings_set_user_agent(settings, user_agent->c_str());
    if (transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), this);
    g_signal_connect(view, "notify::uri", G_CALLBACK(&GtkBackend::on_uri_changed), this);
    return view;
  }

  // A picture whose bytes do not fill its size is left out, as for the tray, rather than read
  // past its end.
  static void apply_window_icon(GtkWindow* window, const std::optional<Image>& icon) {
    if (!icon || icon->width == 0 || icon->height == 0 ||
        icon->rgba.size() != static_cast<std::size_t>(icon->width) * icon->height * 4)
      return;
    // The pixbuf keeps its own copy, so the window outlives the configuration it came from.
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
        static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }

  Result<void> create_window(const WindowConfig& c, const std::string& url) override {
    if (find_window(c.label) || find_webview(c.label))
      return std::unexpected("a window with label `" + c.label + "` already exists");
    auto rec = std::make_unique<WindowRec>();
    rec->backend = this;
    rec->label = c.label;
    rec->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    auto* window = rec->window;
    g_object_ref_sink(window);
    gtk_window_set_title(window, c.title.c_str());
    auto size = c.inner_size.value_or(LogicalSize{800, 600});
    gtk_window_set_default_size(window, static_cast<int>(std::lround(size.width)),
                                static_cast<int>(std::lround(size.height)));
    rec->min_size = c.min_inner_size;
    rec->max_size = c.max_inner_size;
    if (rec->min_size || rec->max_size) apply_geometry_hints(*rec);
    if (c.position)
      gtk_window_move(window, static_cast<int>(std::lround(c.position->x)),
                      static_cast<int>(std::lround(c.position->y)));
    else if (c.center)
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(window, c.decorations);
    gtk_window_set_resizable(window, c.resizable);
    gtk_window_set_keep_above(window, c.always_on_top);
    rec->always_on_top = c.always_on_top;
    rec->shadow = c.shadow;
    gtk_window_set_skip_taskbar_hint(window, c.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, c.skip_taskbar);
    gtk_window_set_focus_on_map(window, c.focused);
    apply_window_icon(window, c.icon);
    if (c.maximized) gtk_window_maximize(window);
    if (c.fullscreen) gtk_window_fullscreen(window);

    rec->overlay = GTK_OVERLAY(gtk_overlay_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(rec->overlay));
    g_signal_connect(rec->overlay, "get-child-position", G_CALLBACK(&GtkBackend::on_child_position),
                     this);

    auto view = std::make_unique<WebviewRec>();
    view->backend = this;
    view->label = c.label;
    view->window = c.label;
    view->own = true;
    view->requested_url = url;
    view->view = make_webview(true, c.user_agent, c.transparent);
    gtk_container_add(GTK_CONTAINER(rec->overlay), GTK_WIDGET(view->view));
    if (!c.resizable) {
      gtk_widget_set_size_request(GTK_WIDGET(rec->overlay),
                                  static_cast<int>(std::lround(size.width)),
                                  static_cast<int>(std::lround(size.height)));
    }

    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkBackend::on_delete), rec.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(&GtkBackend::on_configure), rec.get());
    g_signal_connect(window, "size-allocate", G_CALLBACK(&GtkBackend::on_size_allocate), rec.get());
    g_signal_connect(window, "window-state-event", G_CALLBACK(&GtkBackend::on_window_state),
                     rec.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkBackend::on_focus_in), rec.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkBackend::on_focus_out), rec.get());
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(&GtkBackend::on_scale_changed),
                     rec.get());

    WebKitWebView* web_view = view->view;
    gtk_widget_show_all(GTK_WIDGET(rec->overlay));
    rec->reported_scale = scale_of(GTK_WIDGET(window));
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
  bool destroy_quietly(const std::string& label_ref) {
    const std::string label = label_ref;  // may name the entry erased below
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    std::unique_ptr<WindowRec> rec = std::move(it->second);
    windows_.erase(it);
    g_signal_handlers_disconnect_by_data(rec->window, rec.get());
    for (auto labels = rec->children; const auto& child : labels) forget_webview(child);
    forget_webview(label);
    gtk_widget_destroy(GTK_WIDGET(rec->window));
    g_object_unref(rec->window);
    return true;
  }

  void forget_webview(const std::string& label) {
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return;
    auto rec = std::move(it->second);
    webviews_.erase(it);
    g_signal_handlers_disconnect_by_data(rec->view, this);
    if (rec->own) {
      auto* content = webkit_web_view_get_user_content_manager(rec->view);
      g_signal_handlers_disconnect_by_data(content, this);
    }
    // The view stays until its container goes; a stopped load no longer reports.
    webkit_web_view_stop_loading(rec->view);
  }

  Result<void> destroy_window(const std::string& label) override {
    if (!destroy_quietly(label)) return no_window();
    report_window_destroyed(*events_, label);
    return {};
  }

  template <class F>
  Result<void> with_window(const std::string& label, F f) {
    auto* w = find_window(label);
    if (w == nullptr) return no_window();
    f(*w);
    return {};
  }

  Result<void> set_visible(const std::string& l, bool visible) override {
    return with_window(l, [&](WindowRec& w) {
      if (visible) {
        gtk_widget_show(GTK_WIDGET(w.window));
      } else {
        gtk_widget_hide(GTK_WIDGET(w.window));
      }
    });
  }
  Result<void> set_focus(const std::string& l) override {
    return with_window(l, [&](WindowRec& w) {
      if (gtk_widget_get_visible(GTK_WIDGET(w.window))) gtk_window_present(w.window);
    });
  }
  Result<void> set_minimized(const std::string& l, bool on) override {
    return with_window(l, [&](WindowRec& w) {
      if (on) {
        gtk_window_iconify(w.window);
      } else {
        gtk_window_deiconify(w.window);
      }
    });
  }
  Result<void> set_maximized(const std::string& l, bool on) override {
    return with_window(l, [&](WindowRec& w) {
      if (on) {
        gtk_window_maximize(w.window);
      } else {
        gtk_window_unmaximize(w.window);
      }
    });
  }
  Result<void> set_fullscreen(const std::string& l, bool on) override {
    return with_window(l, [&](WindowRec& w) {
      if (on) {
        gtk_window_fullscreen(w.window);
      } else {
        gtk_window_unfullscreen(w.window);
      }
    });
  }
  Result<void> set_title(const std::string& l, const std::string& title) override {
    return with_window(l, [&](WindowRec& w) { gtk_window_set_title(w.window, title.c_str()); });
  }
  Result<void> set_decorations(const std::string& l, bool on) override {
    return with_window(l, [&](WindowRec& w) { gtk_window_set_decorated(w.window, on); });
  }
  // Drawn by the window manager here: there is nothing to switch, the value is kept.
  Result<void> set_shadow(const std::string& l, bool on) override {
    return with_window(l, [&](WindowRec& w) { w.shadow = on; });
  }
  Result<void> set_resizable(const std::string& l, bool on) override {
    return with_window(l, [&](WindowRec& w) {
      // A window that is not resizable takes its default size grown to its content's request:
      // both become the current size, not the creation size or the web view's natural one.
      int width = 0;
      int height = 0;
      gtk_window_get_size(w.window, &width, &height);
      if (on) {
        gtk_widget_set_size_request(GTK_WIDGET(w.overlay), -1, -1);
      } else {
        gtk_widget_set_size_request(GTK_WIDGET(w.overlay), width, height);
      }
      gtk_window_set_default_size(w.window, width, height);
      gtk_window_set_resizable(w.window, on);
    });
  }
  Result<void> set_always_on_top(const std::string& l, bool on) override {
    return with_window(l, [&](WindowRec& w) {
      gtk_window_set_keep_above(w.window, on);
      w.always_on_top = on;
    });
  }
  Result<void> set_skip_taskbar(const std::string& l, bool skip) override {
    return with_window(l, [&](WindowRec& w) {
      gtk_window_set_skip_taskbar_hint(w.window, skip);
      gtk_window_set_skip_pager_hint(w.window, skip);
    });
  }
  Result<void> set_inner_size(const std::string& l, PhysicalSize size) override {
    return with_window(l, [&](WindowRec& w) {
      int scale = scale_of(GTK_WIDGET(w.window));
      int width = std::max(1, to_logical_px(size.width, scale));
      int height = std::max(1, to_logical_px(size.height, scale));
      if (!gtk_window_get_resizable(w.window))
        gtk_widget_set_size_request(GTK_WIDGET(w.overlay), width, height);
      gtk_window_set_default_size(w.window, width, height);
      gtk_window_resize(w.window, width, height);
    });
  }
  Result<void> set_min_inner_size(const std::string& l, std::optional<PhysicalSize> size) override {
    return with_window(l, [&](WindowRec& w) {
      int scale = scale_of(GTK_WIDGET(w.window));
      if (size) {
        w.min_size = LogicalSize{static_cast<double>(size->width) / scale,
                                 static_cast<double>(size->height) / scale};
      } else {
        w.min_size.reset();
      }
      apply_geometry_hints(w);
    });
  }
  Result<void> set_outer_position(const std::string& l, PhysicalPosition p) override {
    return with_window(l, [&](WindowRec& w) {
      int scale = scale_of(GTK_WIDGET(w.window));
      gtk_window_move(w.window, to_logical_px(p.x, scale), to_logical_px(p.y, scale));
    });
  }

  struct Geometry {
    int scale = 1;
    PhysicalSize inner_size;
    PhysicalSize outer_size;
    PhysicalPosition inner_position;
    PhysicalPosition outer_position;
  };

  Geometry geometry_of(WindowRec& w) {
    Geometry g;
    g.scale = scale_of(GTK_WIDGET(w.window));
    int width = 0;
    int height = 0;
    gtk_window_get_size(w.window, &width, &height);
    g.inner_size = {static_cast<std::uint32_t>(std::max(0, width) * g.scale),
                    static_cast<std::uint32_t>(std::max(0, height) * g.scale)};
    g.outer_size = g.inner_size;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w.window))) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      int x = 0;
      int y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      g.outer_position = {frame.x * g.scale, frame.y * g.scale};
      g.outer_size = {static_cast<std::uint32_t>(std::max(0, frame.width) * g.scale),
                      static_cast<std::uint32_t>(std::max(0, frame.height) * g.scale)};
      g.inner_position = {x * g.scale, y * g.scale};
    } else {
      int x = 0;
      int y = 0;
      gtk_window_get_position(w.window, &x, &y);
      g.outer_position = g.inner_position = {x * g.scale, y * g.scale};
    }
    return g;
  }

  Result<WindowState> window_state(const std::string& l) override {
    auto* w = find_window(l);
    if (w == nullptr) return std::unexpected(std::string("window not found"));
    WindowState s;
    const char* title = gtk_window_get_title(w->window);
    s.title = title != nullptr ? title : "";
    s.visible = gtk_widget_get_visible(GTK_WIDGET(w->window));
    s.minimized = (w->state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s.maximized = (w->state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    s.fullscreen = (w->state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    s.focused = s.visible && gtk_window_is_active(w->window);
    s.decorations = gtk_window_get_decorated(w->window);
    s.shadow = w->shadow;
    s.resizable = gtk_window_get_resizable(w->window);
    s.always_on_top = w->always_on_top;
    s.skip_taskbar = gtk_window_get_skip_taskbar_hint(w->window);
    auto g = geometry_of(*w);
    s.scale_factor = g.scale;
    s.inner_size = g.inner_size;
    s.outer_size = g.outer_size;
    s.inner_position = g.inner_position;
    s.outer_position = g.outer_position;
    if (w->min_size) s.min_inner_size = to_physical(*w->min_size, static_cast<double>(g.scale));
    return s;
  }

  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle r{};
      gdk_monitor_get_geometry(m, &r);
      int scale = std::max(1, gdk_monitor_get_scale_factor(m));
      Monitor monitor;
      const char* model = gdk_monitor_get_model(m);
      monitor.name = model != nullptr && *model != '\0' ? model : "monitor-" + std::to_string(i);
      monitor.position = {r.x * scale, r.y * scale};
      monitor.size = {static_cast<std::uint32_t>(r.width * scale),
                      static_cast<std::uint32_t>(r.height * scale)};
      monitor.scale_factor = scale;
      if (m == primary) {
        out.insert(out.begin(), std::move(monitor));
      } else {
        out.push_back(std::move(monitor));
      }
    }
    return out;
  }

  // ------------------------------------------------------------------------- window events

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    // The shell decides: it destroys the window unless a handler prevents the close.
    std::string label = w->label;
    w->backend->events_->window_close_requested(label);
    return TRUE;
  }

  // Toolkit geometry notifications come in bursts; one check after them reports what changed.
  void queue_geometry_check(WindowRec& w) {
    if (w.geometry_check_queued) return;
    w.geometry_check_queued = true;
    events_->defer([alive = std::weak_ptr<GtkBackend*>(alive_), label = w.label] {
      auto self = alive.lock();
      if (!self || *self == nullptr) return;
      (*self)->check_geometry(label);
    });
  }

  void check_geometry(const std::string& label) {
    auto* w = find_window(label);
    if (w == nullptr) return;
    w->geometry_check_queued = false;
    if (!gtk_widget_get_mapped(GTK_WIDGET(w->window))) return;
    auto g = geometry_of(*w);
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
      bool first = !w->reported_size;
      w->reported_size = g.inner_size;
      if (!first) {
        WindowEvent e;
        e.kind = WindowEvent::Kind::resized;
        e.size = g.inner_size;
        events_->window_event(label, e);
      }
    }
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

  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    w->backend->queue_geometry_check(*w);
    return FALSE;
  }
  static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    w->backend->queue_geometry_check(*w);
  }
  static void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    w->backend->queue_geometry_check(*w);
  }
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    w->state = event->new_window_state;
    w->backend->queue_geometry_check(*w);
    return FALSE;
  }
  void report_focus(WindowRec& w, bool focused) {
    if (w.focused == focused) return;
    w.focused = focused;
    WindowEvent e;
    e.kind = WindowEvent::Kind::focused;
    e.focused = focused;
    events_->window_event(w.label, e);
  }
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    w->backend->report_focus(*w, true);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    w->backend->report_focus(*w, false);
    return FALSE;
  }

  // ------------------------------------------------------------------------------ web views

  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation,
                                    gpointer self) {
    auto* rec = static_cast<GtkBackend*>(self)->find_webview(WEBKIT_WEB_VIEW(widget));
    if (rec == nullptr) return FALSE;
    allocation->x = static_cast<int>(std::lround(rec->bounds.position.x));
    allocation->y = static_cast<int>(std::lround(rec->bounds.position.y));
    allocation->width = std::max(1, static_cast<int>(std::lround(rec->bounds.size.width)));
    allocation->height = std::max(1, static_cast<int>(std::lround(rec->bounds.size.height)));
    return TRUE;
  }

  Result<void> create_child_webview(const std::string& window, const WebviewConfig& c,
                                    const std::string& url) override {
    auto* w = find_window(window);
    if (w == nullptr) return no_window();
    if (find_webview(c.label))
      return std::unexpected("a webview with label `" + c.label + "` already exists");
    auto rec = std::make_unique<WebviewRec>();
    rec->backend = this;
    rec->label = c.label;
    rec->window = window;
    rec->own = false;
    rec->requested_url = url;
    rec->bounds = c.bounds;
    rec->view = make_webview(false, c.user_agent, c.transparent);
    WebKitWebView* view = rec->view;
    webviews_[c.label] = std::move(rec);
    w->children.push_back(c.label);
    gtk_overlay_add_overlay(w->overlay, GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, url.c_str());
    return {};
  }

  Result<void> close_webview(const std::string& label) override {
    auto* rec = find_webview(label);
    if (rec == nullptr) return no_webview();
    if (rec->own)
      return std::unexpected(std::string("a window's own webview closes with its window"));
    WebKitWebView* view = rec->view;
    if (auto* w = find_window(rec->window)) std::erase(w->children, label);
    forget_webview(label);
    gtk_widget_destroy(GTK_WIDGET(view));
    return {};
  }

  Result<std::string> webview_url(const std::string& label) override {
    auto* rec = find_webview(label);
    if (rec == nullptr) return std::unexpected(std::string("webview not found"));
    // Only a committed document speaks for the view: a navigation still in flight has not
    // replaced the page whose scripts may be calling.
    return rec->committed_url.empty() ? rec->requested_url : rec->committed_url;
  }

  Result<void> navigate(const std::string& label, const std::string& url) override {
    auto* rec = find_webview(label);
    if (rec == nullptr) return no_webview();
    rec->requested_url = url;
    webkit_web_view_load_uri(rec->view, url.c_str());
    return {};
  }

  Result<void> eval(const std::string& label, const std::string& script) override {
    auto* rec = find_webview(label);
    if (rec == nullptr) return no_webview();
    webkit_web_view_evaluate_javascript(rec->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  }

  Result<Bounds> webview_bounds(const std::string& label) override {
    auto* rec = find_webview(label);
    if (rec == nullptr) return std::unexpected(std::string("webview not found"));
    if (rec->own) {
      if (auto* w = find_window(rec->window)) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(w->window, &width, &height);
        return Bounds{{0, 0}, {static_cast<double>(width), static_cast<double>(height)}};
      }
    }
    return rec->bounds;
  }

  Result<void> set_webview_bounds(const std::string& label, Bounds bounds) override {
    auto* rec = find_webview(label);
    if (rec == nullptr) return no_webview();
    if (rec->own) return std::unexpected(std::string("a window's own webview fills its window"));
    rec->bounds = bounds;
    if (auto* w = find_window(rec->window)) gtk_widget_queue_resize(GTK_WIDGET(w->overlay));
    return {};
  }

  // Events reach only the application's own documents: a remote page shown in a view could
  // otherwise define the dispatch hook and read every event the application emits.
  void deliver_event(const std::string& label, const std::string& name,
                     const Json& payload) override {
    auto* rec = find_webview(label);
    if (rec == nullptr || !rec->own || !gtk::is_page_of(rec->committed_url, kGtkAppOrigin)) return;
    std::string script = gtk::event_script(name, payload);
    webkit_web_view_evaluate_javascript(rec->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    auto* rec = b->find_webview(view);
    if (rec == nullptr) return;
    const char* uri = webkit_web_view_get_uri(view);
    std::string url = uri != nullptr ? uri : "";
    std::string label = rec->label;
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        rec->provisional = true;
        b->events_->page_load(label, {PageLoadEvent::Kind::started, url});
        break;
      case WEBKIT_LOAD_COMMITTED:
        rec->provisional = false;
        rec->committed_url = url;
        ++rec->document;
        break;
      case WEBKIT_LOAD_FINISHED:
        rec->provisional = false;
        b->events_->page_load(label, {PageLoadEvent::Kind::finished, url});
        break;
      default:
        break;
    }
  }

  // Same-document navigations (history pushes, fragments) change the URI without a commit.
  static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
    auto* rec = static_cast<GtkBackend*>(self)->find_webview(view);
    if (rec == nullptr || rec->provisional || rec->committed_url.empty()) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr) rec->committed_url = uri;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkBackend*>(self)->serve(request);
  }

  void serve(WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto* rec = view != nullptr ? find_webview(view) : nullptr;
    // Views of the in-app browser show remote pages: the application's files are not theirs.
    if (rec == nullptr || !rec->own) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                          "the application's pages are not served to this view");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty()) path = "/";
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<Asset> asset;
    if (uri != nullptr && gtk::is_page_of(uri, kGtkAppOrigin)) {
      asset = events_->app_asset(path);
      if (!asset && path == "/") asset = events_->app_asset("/index.html");
    }
    if (!asset) {
      static constexpr std::string_view text = "not found";
      finish_request(request, 404, "text/plain",
                     std::vector<std::uint8_t>(text.begin(), text.end()));
      return;
    }
    finish_request(request, 200, asset->mime_type, std::move(asset->bytes));
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkBackend*>(self)->serve_asset(request);
  }

  // Local files for the application's own pages. Who asks is decided here, from the view that
  // made the request and the document it has committed; nothing in the request speaks for it.
  void serve_asset(WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto* rec = view != nullptr ? find_webview(view) : nullptr;
    if (rec == nullptr || !rec->own || !gtk::is_page_of(rec->committed_url, kGtkAppOrigin)) {
      static constexpr std::string_view text =
          "the asset protocol serves the application's own pages only";
      finish_request(request, 403, "text/plain",
                     std::vector<std::uint8_t>(text.begin(), text.end()));
      return;
    }
    const std::string origin(kGtkAppOrigin);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto answer = events_->asset_protocol_request(uri != nullptr ? uri : "", origin);
    // Statuses the page may see; anything else the handler reports is a failure on our side.
    int status = answer.status;
    if (status != 200 && status != 400 && status != 403 && status != 404) status = 500;
    // Only the application's pages may read the answer: the scheme is another origin to them.
    finish_request(request, status, answer.mime_type, std::move(answer.body), origin.c_str());
  }

  // -------------------------------------------------------------------------------- the IPC

  static void on_script_message(WebKitUserContentManager* content, WebKitJavascriptResult* result,
                                gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    WebviewRec* rec = nullptr;
    for (auto& [label, v] : b->webviews_)
      if (v->own && webkit_web_view_get_user_content_manager(v->view) == content) rec = v.get();
    if (rec == nullptr) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    b->handle_message(*rec, message);
  }

  void handle_message(WebviewRec& rec, const std::string& text) {
    auto parsed = gtk::parse_page_message(text);
    if (!parsed) {
      if (parsed.error().id) {
        std::string script =
            gtk::answer_script(*parsed.error().id, std::unexpected(Json(parsed.error().error)));
        (void)eval(rec.label, script);
      } else {
        log::warn(kLogTarget, "Dropped a malformed IPC message",
                  {log::str("webview", rec.label), log::str("error", parsed.error().error)});
      }
      return;
    }
    auto answer = [alive = std::weak_ptr<GtkBackend*>(alive_), label = rec.label,
                   document = rec.document, id = parsed->id](InvokeResult result) {
      invoke_on_loop([alive, label, document, id, result = std::move(result)] {
        auto self = alive.lock();
        if (!self || *self == nullptr) return;
        (*self)->answer(label, document, id, result);
      });
    };
    events_->invoke_from_page(rec.label, std::move(parsed->command), std::move(parsed->payload),
                              std::move(answer));
  }

  void answer(const std::string& label, std::uint64_t document, std::uint64_t id,
              const InvokeResult& result) {
    auto* rec = find_webview(label);
    // The page that asked is gone: its successor numbers its calls afresh.
    if (rec == nullptr || rec->document != document) return;
    (void)eval(label, gtk::answer_script(id, result));
  }

  // ------------------------------------------------------------------------------- the tray

  GtkWidget* build_menu(const std::optional<Menu>& menu) {
    GtkWidget* out = gtk_menu_new();
    if (menu) {
      for (const auto& entry : menu->entries) {
        if (std::holds_alternative<Separator>(entry)) {
          gtk_menu_shell_append(GTK_MENU_SHELL(out), gtk_separator_menu_item_new());
          continue;
        }
        const auto& item = std::get<MenuItem>(entry);
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        if (item.accelerator) {
          auto name = gtk::toolkit_key_name(item.accelerator->key);
          guint key = name.empty() ? 0 : gdk_keyval_from_name(name.c_str());
          GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
          if (key != 0 && key != GDK_KEY_VoidSymbol && GTK_IS_ACCEL_LABEL(label)) {
            int mods = 0;
            if (item.accelerator->ctrl) mods |= GDK_CONTROL_MASK;
            if (item.accelerator->shift) mods |= GDK_SHIFT_MASK;
            if (item.accelerator->alt) mods |= GDK_MOD1_MASK;
            if (item.accelerator->super) mods |= GDK_SUPER_MASK;
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key,
                                      static_cast<GdkModifierType>(mods));
          }
        }
        g_object_set_data_full(G_OBJECT(widget), "quarvel-item-id", g_strdup(item.id.c_str()),
                               g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(&GtkBackend::on_menu_item), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(out), widget);
      }
    }
    gtk_widget_show_all(out);
    g_object_ref_sink(out);
    return out;
  }

  static void on_menu_item(GtkMenuItem* item, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quarvel-item-id"));
    if (id == nullptr) return;
    static_cast<GtkBackend*>(self)->events_->menu_event(id);
  }

  TrayRec* find_tray(const std::string& id) {
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second.get();
  }
  static Result<void> no_tray(const std::string& id) {
    return std::unexpected("tray icon `" + id + "` not found");
  }

  // The indicator takes icons by name from a theme folder: each new picture gets a new name, as
  // hosts cache icons by name.
  Result<void> apply_icon(TrayRec& t, const std::optional<Image>& icon, const std::string& title) {
    if (!icon || icon->width == 0 || icon->height == 0 ||
        icon->rgba.size() != static_cast<std::size_t>(icon->width) * icon->height * 4) {
      app_indicator_set_icon_full(t.indicator, "application-x-executable", title.c_str());
      return {};
    }
    if (t.icon_dir.empty()) {
      std::string pattern =
          (std::filesystem::path(g_get_tmp_dir()) / "quarvel-tray-XXXXXX").string();
      if (g_mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(std::string("cannot make a folder for the tray icon"));
      t.icon_dir = pattern;
      app_indicator_set_icon_theme_path(t.indicator, t.icon_dir.c_str());
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
        static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr, nullptr);
    std::string old_name = "tray-" + std::to_string(t.icon_serial);
    std::string name = "tray-" + std::to_string(++t.icon_serial);
    auto file = t.icon_dir / (name + ".png");
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string text = error != nullptr ? error->message : "unknown error";
      if (error != nullptr) g_error_free(error);
      return std::unexpected("cannot write the tray icon: " + text);
    }
    app_indicator_set_icon_full(t.indicator, name.c_str(), title.c_str());
    std::error_code ignored;
    std::filesystem::remove(t.icon_dir / (old_name + ".png"), ignored);
    return {};
  }

  Result<void> create_tray(const TrayIconConfig& c) override {
    if (find_tray(c.id))
      return std::unexpected("a tray icon with id `" + c.id + "` already exists");
    auto t = std::make_unique<TrayRec>();
    t->backend = this;
    t->id = c.id;
    const char* program = g_get_prgname();
    std::string indicator_id = std::string(program != nullptr ? program : "quarvel") + "-" + c.id;
    t->indicator = app_indicator_new(indicator_id.c_str(), "application-x-executable",
                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    std::string title = c.tooltip.value_or(c.id);
    if (auto r = apply_icon(*t, c.icon, title); !r) {
      g_object_unref(t->indicator);
      return r;
    }
    if (c.tooltip) app_indicator_set_title(t->indicator, c.tooltip->c_str());
    t->menu = build_menu(c.menu);
    app_indicator_set_menu(t->indicator, GTK_MENU(t->menu));
    app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
    trays_[c.id] = std::move(t);
    return {};
  }

  Result<void> set_tray_menu(const std::string& id, std::optional<Menu> menu) override {
    auto* t = find_tray(id);
    if (t == nullptr) return no_tray(id);
    GtkWidget* old = t->menu;
    t->menu = build_menu(menu);
    app_indicator_set_menu(t->indicator, GTK_MENU(t->menu));
    gtk_widget_destroy(old);
    g_object_unref(old);
    return {};
  }

  Result<void> set_tray_tooltip(const std::string& id,
                                std::optional<std::string> tooltip) override {
    auto* t = find_tray(id);
    if (t == nullptr) return no_tray(id);
    app_indicator_set_title(t->indicator, tooltip ? tooltip->c_str() : "");
    return {};
  }

  Result<void> set_tray_icon(const std::string& id, std::optional<Image> icon) override {
    auto* t = find_tray(id);
    if (t == nullptr) return no_tray(id);
    const char* title = app_indicator_get_title(t->indicator);
    return apply_icon(*t, icon, title != nullptr ? title : id);
  }

  Result<void> remove_tray(const std::string& id) override {
    auto it = trays_.find(id);
    if (it == trays_.end()) return no_tray(id);
    auto t = std::move(it->second);
    trays_.erase(it);
    app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(t->indicator);
    gtk_widget_destroy(t->menu);
    g_object_unref(t->menu);
    if (!t->icon_dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(t->icon_dir, ignored);
    }
    return {};
  }

 private:
  BackendEvents* events_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  // Callbacks that may outlive the backend hold this weakly; it is reset first on destruction.
  std::shared_ptr<GtkBackend*> alive_;

  std::function<void()> drain_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> wake_pending_{false};
  std::mutex wake_mutex_;
  GSource* wake_source_ = nullptr;

  std::map<std::string, std::unique_ptr<WindowRec>> windows_;
  std::map<std::string, std::unique_ptr<WebviewRec>> webviews_;
  std::map<std::string, std::unique_ptr<TrayRec>> trays_;
};

}  // namespace

bool gtk_display_available() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  bool named = (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
  if (!named) return false;
  return gtk_init_check(nullptr, nullptr);
}

std::unique_ptr<Backend> make_gtk_backend() {
  if (!gtk_display_available()) return nullptr;
  return std::make_unique<GtkBackend>();
}

}  // namespace quarvel::shell
