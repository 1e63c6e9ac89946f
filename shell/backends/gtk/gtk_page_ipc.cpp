// Page commands: messages from the bridge script in, answers back to the document that asked.
#include "log/log.h"
#include "shell/backends/gtk/bridge.h"
#include "shell/backends/gtk/gtk_backend_impl.h"

namespace quarvel::shell::gtk {

namespace {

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

}  // namespace

void GtkBackend::on_script_message(WebKitUserContentManager* content,
                                   WebKitJavascriptResult* result, gpointer self) {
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

void GtkBackend::handle_message(WebviewRec& rec, const std::string& text) {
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

void GtkBackend::answer(const std::string& label, std::uint64_t document, std::uint64_t id,
                        const InvokeResult& result) {
  auto* rec = find_webview(label);
  // The page that asked is gone: its successor numbers its calls afresh.
  if (rec == nullptr || rec->document != document) return;
  (void)eval(label, gtk::answer_script(id, result));
}

}  // namespace quarvel::shell::gtk
