// The clipboard: its contents are asked for target by target, in order of preference, without
// a nested loop; the owner answers through the toolkit's loop. Text we put there is offered by
// the toolkit in every text target it knows.
#include "shell/backends/gtk/gtk_backend_impl.h"

namespace quarvel::shell::gtk {

namespace {

struct ClipboardRequest {
  std::vector<std::string> targets;
  std::size_t next = 0;
  std::function<void(std::optional<std::string>)> done;
};

void ask_next(GtkClipboard* clipboard, ClipboardRequest* request);

void on_contents(GtkClipboard* clipboard, GtkSelectionData* data, gpointer user) {
  auto* request = static_cast<ClipboardRequest*>(user);
  const gint length = data != nullptr ? gtk_selection_data_get_length(data) : -1;
  if (length > 0) {
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
    request->done(std::string(bytes, static_cast<std::size_t>(length)));
    delete request;
    return;
  }
  ask_next(clipboard, request);
}

void ask_next(GtkClipboard* clipboard, ClipboardRequest* request) {
  if (request->next >= request->targets.size()) {
    request->done(std::nullopt);
    delete request;
    return;
  }
  const std::string& target = request->targets[request->next++];
  gtk_clipboard_request_contents(clipboard, gdk_atom_intern(target.c_str(), FALSE), &on_contents,
                                 request);
}

}  // namespace

void GtkBackend::request_clipboard(const std::vector<std::string>& targets,
                                   std::function<void(std::optional<std::string>)> done) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return done(std::nullopt);
  ask_next(clipboard, new ClipboardRequest{targets, 0, std::move(done)});
}

Result<void> GtkBackend::write_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return std::unexpected(std::string("no clipboard on this display"));
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return {};
}

}  // namespace quarvel::shell::gtk
