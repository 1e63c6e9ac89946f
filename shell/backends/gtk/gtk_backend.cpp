// The backend's construction and teardown, and the loop: wake-ups, run and stop.
#include "shell/backends/gtk/gtk_backend.h"

#include <cstdlib>

#include "shell/backends/gtk/gtk_backend_impl.h"

namespace quarvel::shell::gtk {

// Both handlers get the raw `this` as their data, and registration happens here so that the
// schemes exist before a view can load from them.
GtkBackend::GtkBackend()
    : context_(webkit_web_context_new()), alive_(std::make_shared<GtkBackend*>(this)) {
  webkit_web_context_register_uri_scheme(context_.get(), kScheme, &GtkBackend::on_scheme_request,
                                         this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_.get());
  // Secure keeps WebKit from treating the scheme as insecure content; CORS-enabled lets pages make
  // cross-origin requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  const std::string asset_scheme(kAssetProtocolScheme);
  webkit_web_context_register_uri_scheme(context_.get(), asset_scheme.c_str(),
                                         &GtkBackend::on_asset_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme.c_str());
}

namespace {

// Sends what the toolkit has queued for the X server. Windows destroyed in the loop's last turn,
// or with the backend, would otherwise stay on the screen until the process ends.
void flush_display() {
  if (GdkDisplay* display = gdk_display_get_default(); display != nullptr)
    gdk_display_flush(display);
}

}  // namespace

// The window and tray loops end only because each pass removes the first entry. They pass a copy
// of the key, since the original goes away with its entry.
GtkBackend::~GtkBackend() {
  *alive_ = nullptr;
  // The pointee is nulled before this reset, so a callback that already holds a strong reference
  // sees null too.
  alive_.reset();
  while (!windows_.empty()) destroy_quietly(std::string(windows_.begin()->first));
  while (!trays_.empty()) (void)remove_tray(std::string(trays_.begin()->first));
  while (!shortcuts_.empty()) {
    // The extracted node keeps the key text alive for the unbind below.
    auto node = shortcuts_.extract(shortcuts_.begin());
    keybinder_unbind(node.key().c_str(), &GtkBackend::on_shortcut);
  }
  calls_.clear();
  flush_display();
  wake_source_.reset();
}

std::string GtkBackend::name() const {
  return "gtk";
}

void GtkBackend::attach(BackendEvents* events) {
  events_ = events;
}

std::string GtkBackend::app_origin() const {
  return std::string(kGtkAppOrigin);
}

void GtkBackend::wake() {
  // A turn is already queued: three calls before the loop turns add one source.
  if (wake_pending_.exchange(true)) return;
  std::lock_guard lock(wake_mutex_);
  wake_source_.reset(g_idle_source_new());
  // Idle sources default to a lower priority, at which steady input and redraws could hold the
  // drain back.
  g_source_set_priority(wake_source_.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      wake_source_.get(),
      [](gpointer self) -> gboolean {
        static_cast<GtkBackend*>(self)->on_wake();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(wake_source_.get(), nullptr);
}

void GtkBackend::on_wake() {
  // Cleared before draining, so a wake made while `drain_` runs queues another turn instead of
  // being lost.
  wake_pending_ = false;
  if (drain_) drain_();
}

void GtkBackend::run(std::function<void()> drain) {
  drain_ = std::move(drain);
  if (!loop_) loop_.reset(g_main_loop_new(nullptr, FALSE));
  if (stop_requested_.exchange(false)) {
    drain_ = nullptr;
    return;
  }
  // Gives work queued before the loop started its first drain.
  wake();
  g_main_loop_run(loop_.get());
  flush_display();
  stop_requested_ = false;
  drain_ = nullptr;
}

void GtkBackend::stop() {
  if (loop_ && g_main_loop_is_running(loop_.get())) {
    g_main_loop_quit(loop_.get());
  } else {
    stop_requested_ = true;
  }
}

}  // namespace quarvel::shell::gtk

namespace quarvel::shell {

bool gtk_display_available() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable set to empty text counts as not set.
  bool named = (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
  if (!named) return false;
  // Reports failure by returning false, where gtk_init would end the process.
  return gtk_init_check(nullptr, nullptr);
}

std::unique_ptr<Backend> make_gtk_backend() {
  // The check also initialises the toolkit, so it has to come before the backend is built.
  if (!gtk_display_available()) return nullptr;
  return std::make_unique<gtk::GtkBackend>();
}

}  // namespace quarvel::shell
