// The desktop's dialogs: a message dialog and the file chooser, shown without a nested loop and
// answered from their "response" signal.
#include <cctype>
#include <filesystem>

#include "shell/backends/gtk/gtk_backend_impl.h"

namespace quarvel::shell::gtk {

namespace {

namespace fs = std::filesystem;

// Labels are shown as they are: an underscore is not a mnemonic here.
std::string plain_label(const std::string& label) {
  std::string out;
  for (char c : label) {
    // GTK reads "_" in a button label as a mnemonic mark and "__" as an underscore, so "save_as"
    // becomes "save__as".
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// "*.<ext>" that matches the extension in any letter case, with the pattern's special
// characters taken literally.
std::string extension_pattern(const std::string& extension) {
  // Matches names without a dot too. The loop below would turn it into "*.[*]", which asks for a
  // literal star.
  if (extension == "*") return "*";
  std::string out = "*.";
  // Unsigned, because std::isalpha is undefined for the negative values a plain char can give for
  // UTF-8 bytes.
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      // "png" becomes "*.[pP][nN][gG]" and "7z" becomes "*.7[zZ]".
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == '\\') {
      // A class of one character, such as "[*]", stands for that character itself.
      out += '[';
      out += static_cast<char>(c);
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One open dialog: its answer is given once, by the response or, failing that, when the
// dialog is destroyed.
template <class Done>
struct Pending {
  Done done;
  // Shared by the response and destroy handlers, so that whichever comes second does not answer
  // again.
  bool answered = false;
};

// The one place that frees `pending`: both response handlers end by destroying the dialog, which
// leads here.
template <class Done>
void on_destroyed(GtkWidget*, gpointer data) {
  auto* pending = static_cast<Pending<Done>*>(data);
  // Reached without an answer when, for example, the parent window takes the dialog down with it.
  if (!pending->answered) pending->done(std::nullopt);
  delete pending;
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending<MessageAnswer>*>(data);
  if (!pending->answered) {
    pending->answered = true;
    std::optional<std::size_t> chosen;
    // Responses from 0 up are button indexes. GTK's own are negative, such as the one for closing
    // the dialog, and leave `chosen` empty.
    if (response >= 0) chosen = static_cast<std::size_t>(response);
    pending->done(chosen);
  }
  // Emits "destroy", which frees `pending`; nothing may use it after this line.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending<FileAnswer>*>(data);
  if (!pending->answered) {
    pending->answered = true;
    std::optional<std::vector<std::string>> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      // An accepted dialog answers with a list, even an empty one, which differs from the none of
      // a cancelled one.
      chosen.emplace();
      GStringList names(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)));
      for (GSList* n = names.get(); n != nullptr; n = n->next)
        chosen->emplace_back(static_cast<const char*>(n->data));
    }
    pending->done(std::move(chosen));
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// For "/tmp/a.txt" that is no folder, both modes start in "/tmp"; saving proposes the name
// "a.txt", while opening selects the file if it exists.
void start_at(GtkFileChooser* chooser, const FileDialog& d) {
  if (!d.default_path) return;
  // With an error code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  const fs::path path(*d.default_path);
  if (fs::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  const fs::path folder = path.parent_path();
  // A bare "a.txt" has no parent path, so the chooser keeps its own starting folder.
  if (!folder.empty() && fs::is_directory(folder, ec))
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  // A file to be saved need not exist yet, so its name is typed in rather than selected.
  if (d.mode == FileDialog::Mode::save) {
    if (!path.filename().empty())
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  } else if (fs::exists(path, ec)) {
    gtk_file_chooser_select_filename(chooser, path.c_str());
  }
}

}  // namespace

void GtkBackend::show_message_dialog(const MessageDialog& d, MessageAnswer done) {
  GtkWindow* parent = nullptr;
  if (auto* w = find_window(d.parent)) parent = w->window.get();
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (d.kind == MessageKind::warning) type = GTK_MESSAGE_WARNING;
  if (d.kind == MessageKind::error) type = GTK_MESSAGE_ERROR;
  // The message goes through "%s" because this parameter is a printf format: a "%" in the text
  // would otherwise be read as a directive.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             GTK_BUTTONS_NONE, "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  std::optional<gint> default_response;
  for (std::size_t i = 0; i < d.buttons.size(); ++i) {
    // The button's index is its response, which on_message_response turns back into the answer.
    const auto id = static_cast<gint>(i);
    gtk_dialog_add_button(GTK_DIALOG(dialog), plain_label(d.buttons[i].label).c_str(), id);
    const auto role = d.buttons[i].role;
    // The first ok or yes button wins: with Cancel at 0 and OK at 1, Enter answers 1. Without such
    // a button no default is set.
    if (!default_response && (role == MessageButton::Role::ok || role == MessageButton::Role::yes))
      default_response = id;
  }
  if (default_response) gtk_dialog_set_default_response(GTK_DIALOG(dialog), *default_response);
  if (parent != nullptr) gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Handed to both signals below and freed by the destroy one, so the two connections belong
  // together.
  auto* pending = new Pending<MessageAnswer>{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(&on_message_response), pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(&on_destroyed<MessageAnswer>), pending);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkBackend::show_file_dialog(const FileDialog& d, FileAnswer done) {
  GtkWindow* parent = nullptr;
  if (auto* w = find_window(d.parent)) parent = w->window.get();
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  // Saving is checked first, so `directory` has no effect in that mode.
  if (d.mode == FileDialog::Mode::save) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "_Save";
  } else if (d.directory) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "_Select";
  }
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(d.title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  accept, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  // The answer is made of file names, which only local files have.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // GTK does not accept multiple selection when saving, so `multiple` counts only for opening.
  gtk_file_chooser_set_select_multiple(chooser, d.mode == FileDialog::Mode::open && d.multiple);
  gtk_file_chooser_set_create_folders(chooser, d.can_create_directories);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions)
      gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  start_at(chooser, d);
  if (parent != nullptr) gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* pending = new Pending<FileAnswer>{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(&on_file_response), pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(&on_destroyed<FileAnswer>), pending);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace quarvel::shell::gtk
