#pragma once

// Owners of what the toolkit hands over with its release left to the caller: a reference to an
// object, a block to free, an error. Each releases on every path out of its scope, early returns
// included. What the backend only borrows (a view's settings, a request's web view) stays a
// plain pointer.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>

namespace quarvel::shell::gtk {

// Holds one `T*` and gives it to `Release` when dropped or replaced. Move-only.
template <class T, auto Release>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T* owned) noexcept : p_(owned) {}
  Owned(Owned&& other) noexcept : p_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Gives up ownership without releasing, for a callee that takes it.
  [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }
  void reset(T* owned = nullptr) noexcept {
    if (T* old = std::exchange(p_, owned); old != nullptr) Release(old);
  }
  // For out-parameters (`GError**`): released first, then filled by the callee.
  T** out() noexcept {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

namespace detail {

template <class T>
void destroy_widget(T* widget) {
  gtk_widget_destroy(GTK_WIDGET(widget));
  g_object_unref(widget);
}

inline void destroy_source(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}

inline void free_strings(GSList* list) {
  g_slist_free_full(list, g_free);
}

}  // namespace detail

// One reference to a GObject.
template <class T>
using GObjectRef = Owned<T, g_object_unref>;
// Memory the caller frees with g_free, such as the strings GLib returns.
using GFreedString = Owned<gchar, g_free>;
using GErrorPtr = Owned<GError, g_error_free>;
using GVariantRef = Owned<GVariant, g_variant_unref>;
using GBytesRef = Owned<GBytes, g_bytes_unref>;
using GMainLoopRef = Owned<GMainLoop, g_main_loop_unref>;
// An attached source: taken off its context, then released.
using GSourceRef = Owned<GSource, detail::destroy_source>;
// A list of strings where the caller frees the strings and the list.
using GStringList = Owned<GSList, detail::free_strings>;
// A widget of our own (its floating reference sunk): destroyed, which takes it off the screen
// and out of its container, then released.
template <class T = GtkWidget>
using WidgetRef = Owned<T, detail::destroy_widget<T>>;
using ScriptReplyRef = Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScriptRef = Owned<WebKitUserScript, webkit_user_script_unref>;

// The error's text, or a stand-in when a call failed without saying why.
inline std::string message_of(const GErrorPtr& error) {
  return error ? error->message : "unknown error";
}

// A new reference to an object someone else holds too.
template <class T>
GObjectRef<T> add_ref(T* object) {
  g_object_ref(object);
  return GObjectRef<T>(object);
}

// Our reference to a new widget: its floating one, sunk.
template <class T>
WidgetRef<T> sink_widget(T* widget) {
  g_object_ref_sink(widget);
  return WidgetRef<T>(widget);
}

}  // namespace quarvel::shell::gtk
