/*
 * Turns page commands into desktop message and file dialogs and answers each command once the user
 * has chosen. Arguments are decoded completely before anything is shown, so a malformed one
 * rejects the command without opening a dialog. The answer comes from a callback that holds its
 * own copy of the invocation, while the handler itself returns at once. Message dialogs answer
 * with the label of a button, file dialogs with a path, a list of paths or null.
 */
#include "shell/dialog.h"

#include <array>
#include <string_view>

#include "shell/app.h"
#include "shell/args.h"
#include "shell/plugins/ready_made.h"

namespace quarvel::shell::plugins {
namespace {

using Role = MessageButton::Role;

// A page's alert becomes the desktop's message; its confirm asks the dialog plugin too.
constexpr const char* kPageDialogsScript = R"JS((function () {
  const text = (m) => (m === undefined ? "" : String(m));
  window.alert = function (message) {
    window.__QUARVEL_IPC__.invoke("plugin:dialog|message", { message: text(message) }).catch(() => {});
  };
  window.confirm = function (message) {
    return window.__QUARVEL_IPC__.invoke("plugin:dialog|confirm", { message: text(message) });
  };
})();)JS";

// These names serve twice: as the label on a button and, when that button is chosen, as the text
// the page gets back.
std::string role_name(Role role) {
  switch (role) {
    case Role::ok:
      return "Ok";
    case Role::cancel:
      return "Cancel";
    case Role::yes:
      return "Yes";
    case Role::no:
      return "No";
  }
  return "Ok";
}

// `buttons`: one of the named sets, or an object naming custom labels for `ok` (and `cancel`)
// or for `yes` and `no` (and `cancel`).
[[nodiscard]] Result<std::vector<MessageButton>> decode_buttons(const Json& value) {
  // The two tables run in parallel, since the index found in kSets selects the roles in kRoles:
  // "YesNo" is index 2 and gives a yes and a no button. A new set needs an entry at the same
  // position in both.
  static constexpr std::array<std::string_view, 4> kSets = {"Ok", "OkCancel", "YesNo",
                                                            "YesNoCancel"};
  static const std::array<std::vector<Role>, 4> kRoles = {
      std::vector<Role>{Role::ok}, std::vector<Role>{Role::ok, Role::cancel},
      std::vector<Role>{Role::yes, Role::no}, std::vector<Role>{Role::yes, Role::no, Role::cancel}};
  std::vector<MessageButton> out;
  if (value.is_string()) {
    auto set = args::unit_variant(value, kSets);
    if (!set) return std::unexpected(set.error());
    for (Role r : kRoles[*set]) out.push_back({r, role_name(r)});
    return out;
  }
  if (!value.is_object())
    return std::unexpected(args::invalid_type(value, "a button set or an object of labels"));
  // A missing key and a null both read as no label; only a value of another type is an error.
  auto label = [&](const char* key) -> Result<std::optional<std::string>> {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(args::invalid_type(*it, "a string"));
    return std::optional<std::string>(it->get<std::string>());
  };
  auto ok = label("ok"), cancel = label("cancel"), yes = label("yes"), no = label("no");
  // Type errors are reported before the combination of labels is judged, the first one in this
  // order winning.
  for (const auto* r : {&ok, &cancel, &yes, &no})
    if (!*r) return std::unexpected(r->error());
  const auto& o = *ok;
  const auto& c = *cancel;
  const auto& y = *yes;
  const auto& n = *no;
  // Either `ok` alone or `yes` and `no` together must be present. An object with only `cancel`,
  // only `yes`, or `ok` beside `yes` is refused, so an accepted list has at least one button.
  if (o && !y && !n) {
    out.push_back({Role::ok, *o});
  } else if (y && n && !o) {
    out.push_back({Role::yes, *y});
    out.push_back({Role::no, *n});
  } else {
    return std::unexpected(std::string("expected labels for `ok`, or for `yes` and `no`"));
  }
  // Cancel goes last in both forms, matching the order of the named sets.
  if (c) out.push_back({Role::cancel, *c});
  return out;
}

// Closing the dialog without a button answers as its cancel, else its no, else its ok.
std::string dismissed_label(const std::vector<MessageButton>& buttons) {
  // With "YesNoCancel" this gives the cancel label, with "YesNo" the no label, and with a lone ok
  // button the ok label, custom labels included.
  for (Role r : {Role::cancel, Role::no, Role::ok})
    for (const auto& b : buttons)
      if (b.role == r) return b.label;
  // The lists built here hold an ok or a no, so the loop finds one of them; front() would need a
  // list that is not empty.
  return buttons.front().label;
}

// Returns true on every path, because a rejected call has been answered as well. False would mean
// that the command is not known here.
bool message(Invoke& inv) {
  auto text = args::get<std::string>(inv, "message");
  if (!text) return inv.reject(text.error()), true;
  auto title = args::get_optional<std::string>(inv, "title");
  if (!title) return inv.reject(title.error()), true;
  auto kind_value = args::get_optional<Json>(inv, "kind");
  if (!kind_value) return inv.reject(kind_value.error()), true;
  auto ok_label = args::get_optional<std::string>(inv, "okButtonLabel");
  if (!ok_label) return inv.reject(ok_label.error()), true;
  auto buttons_value = args::get_optional<Json>(inv, "buttons");
  if (!buttons_value) return inv.reject(buttons_value.error()), true;

  MessageDialog dialog;
  dialog.message = std::move(*text);
  dialog.title = title->value_or(inv.app().config().product_name);
  dialog.parent = inv.caller().window_label;
  if (*kind_value) {
    static constexpr std::array<std::string_view, 3> kKinds = {"info", "warning", "error"};
    auto kind = args::unit_variant(**kind_value, kKinds);
    if (!kind) return inv.reject(args::invalid_args_text("kind", "message", kind.error())), true;
    // The position in kKinds is cast straight to the enumeration, so both must keep the same
    // order.
    dialog.kind = static_cast<MessageKind>(*kind);
  }
  if (*buttons_value) {
    auto buttons = decode_buttons(**buttons_value);
    if (!buttons)
      return inv.reject(args::invalid_args_text("buttons", "message", buttons.error())), true;
    dialog.buttons = std::move(*buttons);
  } else {
    // Without `buttons` the dialog still gets an ok button, which the label override below can
    // then rename.
    dialog.buttons = {{Role::ok, role_name(Role::ok)}};
  }
  // Applied last, so it wins over the label from a named set and over a custom `ok` label. On a
  // yes and no dialog it changes nothing.
  if (*ok_label)
    for (auto& b : dialog.buttons)
      if (b.role == Role::ok) b.label = **ok_label;

  // Copied before the dialog is moved away: the callback gets only an index and needs the final
  // labels to translate it.
  const auto buttons = dialog.buttons;
  show_message_dialog(inv.app(), std::move(dialog),
                      [inv, buttons](Result<std::optional<std::size_t>> chosen) {
                        if (!chosen) return inv.reject(chosen.error());
                        // No index, or one past the end, counts as a dismissed dialog.
                        if (*chosen && **chosen < buttons.size())
                          return inv.resolve(buttons[**chosen].label);
                        inv.resolve(dismissed_label(buttons));
                      });
  return true;
}

// The members of `options` a file dialog reads; others are ignored.
[[nodiscard]] Result<FileDialog> decode_file_options(const Invoke& inv, FileDialog::Mode mode) {
  FileDialog dialog;
  dialog.mode = mode;
  dialog.parent = inv.caller().window_label;
  auto options = args::get_optional<Json>(inv, "options");
  if (!options) return std::unexpected(options.error());
  // Without options, the defaults of FileDialog stand, with only the mode and the parent window
  // set.
  if (!*options) return dialog;
  const Json& o = **options;
  auto fail = [&](const std::string& cause) {
    return std::unexpected(args::invalid_args_text("options", inv.command(), cause));
  };
  if (!o.is_object()) return fail(args::invalid_type(o, "struct DialogOptions"));
  // Leaves the target untouched when the key is absent or null, so defaults are whatever the
  // target held before the call.
  auto member = [&]<class T>(const char* key, T& into) -> Result<void> {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    auto value = args::Decoder<T>::decode(*it);
    if (!value) return std::unexpected(value.error());
    into = std::move(*value);
    return {};
  };
  std::string title;
  std::string default_path;
  // Starts as an empty array so that absent filters pass the array check below.
  Json filters = Json::array();
  // All six members are decoded while the list is built, before the loop looks at the first
  // result; the first failure in list order is the one reported.
  for (auto r :
       {member("title", title), member("defaultPath", default_path),
        member("multiple", dialog.multiple), member("directory", dialog.directory),
        member("canCreateDirectories", dialog.can_create_directories), member("filters", filters)})
    if (!r) return fail(r.error());
  dialog.title = std::move(title);
  // An empty path counts as no path, leaving the field as FileDialog sets it.
  if (!default_path.empty()) dialog.default_path = std::move(default_path);
  if (!filters.is_array()) return fail(args::invalid_type(filters, "a sequence"));
  for (const auto& f : filters) {
    if (!f.is_object()) return fail(args::invalid_type(f, "struct DialogFilter"));
    FileFilter filter;
    if (!f.contains("name")) return fail(args::missing_field("name"));
    if (!f.contains("extensions")) return fail(args::missing_field("extensions"));
    auto name = args::Decoder<std::string>::decode(f["name"]);
    if (!name) return fail(name.error());
    auto extensions = args::Decoder<std::vector<std::string>>::decode(f["extensions"]);
    if (!extensions) return fail(extensions.error());
    filter.name = std::move(*name);
    filter.extensions = std::move(*extensions);
    dialog.filters.push_back(std::move(filter));
  }
  // A save names a single file, so these two options are overruled whatever the page sent.
  if (mode == FileDialog::Mode::save) dialog.multiple = dialog.directory = false;
  return dialog;
}

bool file(Invoke& inv, FileDialog::Mode mode) {
  auto dialog = decode_file_options(inv, mode);
  if (!dialog) return inv.reject(dialog.error()), true;
  // Read before the dialog is moved away, since the callback needs it to choose the shape of the
  // answer.
  const bool many = dialog->multiple;
  show_file_dialog(inv.app(), std::move(*dialog),
                   [inv, many](Result<std::optional<std::vector<std::string>>> chosen) {
                     if (!chosen) return inv.reject(chosen.error());
                     if (!*chosen || (*chosen)->empty()) return inv.resolve(nullptr);
                     // With `multiple` the answer is an array even for one chosen file; without
                     // it, the bare path.
                     if (many) return inv.resolve(Json(**chosen));
                     inv.resolve((*chosen)->front());
                   });
  return true;
}

}  // namespace

Result<Plugin> dialog() {
  PluginSpec spec;
  spec.name = "dialog";
  spec.js_init_scripts.push_back(kPageDialogsScript);
  spec.invoke_handler = [](Invoke& inv) {
    if (inv.command() == "message") return message(inv);
    if (inv.command() == "open") return file(inv, FileDialog::Mode::open);
    if (inv.command() == "save") return file(inv, FileDialog::Mode::save);
    return false;
  };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::plugins
