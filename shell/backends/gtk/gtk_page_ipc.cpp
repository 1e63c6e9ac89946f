// Page commands: calls from the bridge script in, each answered by a script that settles it in
// the document that made it.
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

void refuse(const WebviewRec& rec) {
  log::warn(kLogTarget, "Refused a page message that did not come from the bridge",
            {log::str("webview", rec.label)});
}

}  // namespace

WebviewRec* GtkBackend::own_webview_of(WebKitUserContentManager* content) {
  for (auto& [label, v] : webviews_)
    if (v->own && webkit_web_view_get_user_content_manager(v->view) == content) return v.get();
  return nullptr;
}

// Any frame of the page may post on either channel, a frame of another site too; only the bridge
// in the top frame knows the secret, and it posts on the call channel alone.
void GtkBackend::on_call_message(WebKitUserContentManager* content, WebKitJavascriptResult* result,
                                 gpointer self) {
  auto* b = static_cast<GtkBackend*>(self);
  WebviewRec* rec = b->own_webview_of(content);
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (rec == nullptr || !jsc_value_is_string(message)) return;
  GFreedString text(jsc_value_to_string(message));
  auto after = gtk::after_secret(text ? text.get() : "", rec->bridge_secret);
  auto call = after ? gtk::split_document_token(*after) : std::nullopt;
  if (!call) return refuse(*rec);
  b->handle_call(*rec, call->token, call->message);
}

gboolean GtkBackend::on_script_message(WebKitUserContentManager* content, JSCValue* message,
                                       WebKitScriptMessageReply* reply, gpointer self) {
  WebviewRec* rec = static_cast<GtkBackend*>(self)->own_webview_of(content);
  if (rec == nullptr) return FALSE;
  refuse(*rec);
  const std::string text = gtk::reply_text(std::unexpected(Json(std::string(gtk::kNotFromBridge))));
  GObjectRef<JSCValue> value(jsc_value_new_string(jsc_value_get_context(message), text.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
  return TRUE;
}

void GtkBackend::handle_call(WebviewRec& rec, std::string_view token, std::string_view text) {
  auto parsed = gtk::parse_page_message(text);
  if (!parsed) {
    if (!parsed.error().id) {
      // Without its id the call cannot be told which it was; the bridge never sends one.
      log::warn(kLogTarget, "Dropped a malformed IPC message",
                {log::str("webview", rec.label), log::str("error", parsed.error().error)});
      return;
    }
    settle(rec, token, *parsed.error().id, std::unexpected(Json(parsed.error().error)));
    return;
  }
  const std::uint64_t call = ++next_call_;
  calls_[call] = PendingCall{rec.label, std::string(token), parsed->id};
  auto answer = [alive = std::weak_ptr<GtkBackend*>(alive_), call](InvokeResult result) {
    invoke_on_loop([alive, call, result = std::move(result)] {
      auto self = alive.lock();
      if (!self || *self == nullptr) return;
      (*self)->answer(call, result);
    });
  };
  events_->invoke_from_page(rec.label, std::move(parsed->command), std::move(parsed->payload),
                            std::move(answer));
}

void GtkBackend::answer(std::uint64_t call, const InvokeResult& result) {
  auto it = calls_.find(call);
  if (it == calls_.end()) return;
  PendingCall pending = std::move(it->second);
  calls_.erase(it);
  if (auto* rec = find_webview(pending.webview))
    settle(*rec, pending.token, pending.page_id, result);
}

// The answer goes to whatever document the view shows by now. One of the application's that has
// replaced the caller lacks the caller's function and ignores it; a page of another site is not
// sent it, as it is not sent events.
void GtkBackend::settle(const WebviewRec& rec, std::string_view token, std::uint64_t page_id,
                        const InvokeResult& result) {
  if (!gtk::is_page_of(rec.committed_url, kGtkAppOrigin)) return;
  const std::string script = gtk::answer_script(token, page_id, result);
  webkit_web_view_evaluate_javascript(rec.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quarvel::shell::gtk
