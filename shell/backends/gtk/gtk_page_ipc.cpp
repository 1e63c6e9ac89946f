// Page commands: messages from the bridge script in, each answered through its own reply.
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

void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const InvokeResult& result) {
  const std::string text = gtk::reply_text(result);
  GObjectRef<JSCValue> value(jsc_value_new_string(context, text.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

}  // namespace

gboolean GtkBackend::on_script_message(WebKitUserContentManager* content, JSCValue* message,
                                       WebKitScriptMessageReply* reply, gpointer self) {
  auto* b = static_cast<GtkBackend*>(self);
  WebviewRec* rec = nullptr;
  for (auto& [label, v] : b->webviews_)
    if (v->own && webkit_web_view_get_user_content_manager(v->view) == content) rec = v.get();
  if (rec == nullptr || !jsc_value_is_string(message)) return FALSE;
  GFreedString text(jsc_value_to_string(message));
  JSCContext* context = jsc_value_get_context(message);
  // Any frame of the page may post here, a frame of another site too; only the bridge in the
  // top frame knows the secret.
  auto call = gtk::after_secret(text ? text.get() : "", rec->bridge_secret);
  if (!call) {
    log::warn(kLogTarget, "Refused a page message that did not come from the bridge",
              {log::str("webview", rec->label)});
    send_reply(reply, context, std::unexpected(Json(std::string(gtk::kNotFromBridge))));
    return TRUE;
  }
  b->handle_message(*rec, *call, reply, context);
  return TRUE;
}

void GtkBackend::handle_message(WebviewRec& rec, std::string_view text,
                                WebKitScriptMessageReply* reply, JSCContext* context) {
  auto parsed = gtk::parse_page_message(text);
  if (!parsed) {
    if (!parsed.error().id)
      log::warn(kLogTarget, "Dropped a malformed IPC message",
                {log::str("webview", rec.label), log::str("error", parsed.error().error)});
    send_reply(reply, context, std::unexpected(Json(parsed.error().error)));
    return;
  }
  const std::uint64_t call = ++next_call_;
  calls_[call] =
      PendingCall{ScriptReplyRef(webkit_script_message_reply_ref(reply)), add_ref(context)};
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
  // Every call is replied to, also one of a document that has since been replaced: a call left
  // without a reply kept the later replies to the page from arriving. The bridge of a replaced
  // document ignores what it gets.
  send_reply(pending.reply.get(), pending.context.get(), result);
}

}  // namespace quarvel::shell::gtk
