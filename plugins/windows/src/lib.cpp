// The windows plugin's identities, state and assembly.

#include <array>
#include <utility>

#include "common/uuid.h"
#include "log/log.h"
#include "plugins/windows/src/windows.h"
#include "shell/args.h"

namespace quarvel::windows {

namespace {

// The order must follow the enumerators of QuarvelWindow, because window_label uses the enum value
// as an index. The list also supplies the accepted names for the unknown-variant message.
constexpr std::array<std::string_view, 2> kLabels = {"main", "indicator"};

constexpr const char* kWindowExpected = "adjacently tagged enum QuarvelWindow";

// Tells two mistakes apart: a tag that is not a string is a wrong type, while a string that is no
// label is an unknown variant. The text from parse_window_label is dropped in favour of the
// decoder's message.
[[nodiscard]] shell::Result<QuarvelWindow> from_label_json(const shell::Json& tag) {
  if (!tag.is_string())
    return std::unexpected(shell::args::invalid_type(tag, "variant identifier"));
  auto parsed = parse_window_label(tag.get<std::string>());
  if (!parsed)
    return std::unexpected(shell::args::unknown_variant(tag.get<std::string>(), kLabels));
  return *parsed;
}

}  // namespace

// No range check: the value must be one of the declared enumerators, and a new one needs its label
// in kLabels first.
std::string_view window_label(QuarvelWindow window) {
  return kLabels[static_cast<std::size_t>(window)];
}

std::string_view window_name(QuarvelWindow window) {
  return window == QuarvelWindow::Main ? "Main" : "Indicator";
}

std::expected<QuarvelWindow, std::string> parse_window_label(std::string_view label) {
  if (label == "main") return QuarvelWindow::Main;
  if (label == "indicator") return QuarvelWindow::Indicator;
  return std::unexpected(std::string("VariantNotFound"));
}

// Writes the object form that window_from_json reads, so a value survives the round trip.
shell::Json to_json(QuarvelWindow window) {
  return shell::Json{{"type", std::string(window_label(window))}};
}

shell::Result<QuarvelWindow> window_from_json(const shell::Json& value) {
  using shell::args::invalid_length;
  using shell::args::invalid_type;
  // The tag is checked before the content, so an object with both wrong reports the tag.
  if (value.is_object()) {
    auto tag = value.find("type");
    if (tag == value.end()) return std::unexpected(shell::args::missing_field("type"));
    auto window = from_label_json(*tag);
    if (!window) return window;
    // A unit variant carries no content: "value", when present, must be null.
    if (auto content = value.find("value"); content != value.end() && !content->is_null())
      return std::unexpected(invalid_type(*content, "unit variant"));
    return window;
  }
  if (value.is_array()) {
    // Length is settled before any element is read, which keeps value[0] and value[1] in range.
    // ["main"] fails with length 1, ["main", null, null] with length 3, and ["main", null] passes.
    if (value.size() < 2) return std::unexpected(invalid_length(value.size(), kWindowExpected));
    if (value.size() > 2)
      return std::unexpected(invalid_length(value.size(), "2 elements in sequence"));
    auto window = from_label_json(value[0]);
    if (!window) return window;
    if (!value[1].is_null()) return std::unexpected(invalid_type(value[1], "unit variant"));
    return window;
  }
  return std::unexpected(invalid_type(value, kWindowExpected));
}

std::string WindowsPluginError::to_string() const {
  return kind == Kind::monitor_not_found ? "monitor not found" : shell_error;
}

std::string WindowsPluginError::debug() const {
  return kind == Kind::monitor_not_found ? "MonitorNotFound" : "ShellError(" + shell_error + ")";
}

// Looks the window up with find, so asking never creates an entry.
bool State::floating(QuarvelWindow window) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(window);
  return it != entries_.end() && it->second.floating;
}

// Hands out a copy made under the lock; the caller can keep it, but later changes do not show in
// it.
std::optional<WindowEntry> State::entry(QuarvelWindow window) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(window);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

namespace {
// The id is filled in from the start, so an entry made for the floating flag alone has one too.
// The first recorded show replaces it.
WindowEntry new_entry() {
  return WindowEntry{common::uuid_v4(), false, false};
}
}  // namespace

// An existing entry keeps its session id and shown flag; only the floating flag changes.
void State::set_floating(QuarvelWindow window, bool floating) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(window);
  if (it == entries_.end()) it = entries_.emplace(window, new_entry()).first;
  it->second.floating = floating;
}

// Takes the floating flag, the session id and the shown flag together, so floating() answers false
// afterwards. Removing an absent entry does nothing.
void State::remove(QuarvelWindow window) {
  std::lock_guard lock(mutex_);
  entries_.erase(window);
}

// Works on State's private members as a friend. Don't call State's own methods from here: they
// take the same mutex, which is not recursive, and would deadlock.
void record_main_window_visibility(const shell::AppHandle& app, bool shown) {
  auto state = app.try_state<State>();
  // Before the plugin's setup has handed over the state there is nowhere to record, so the call
  // has no effect.
  if (!state) return;
  // The lock covers drawing the id and writing the line, so two changes never interleave.
  std::lock_guard lock(state->mutex_);
  auto it = state->entries_.find(QuarvelWindow::Main);
  if (it == state->entries_.end())
    it = state->entries_.emplace(QuarvelWindow::Main, new_entry()).first;
  WindowEntry& entry = it->second;
  // Repeated reports end here, with no log line and no new id. A first report of "hidden" does
  // too, since a new entry already has shown set to false.
  if (entry.shown == shown) return;
  entry.shown = shown;
  // Hiding keeps the id, so the show line and the hide line of one showing carry the same
  // session_id and can be matched in the log.
  if (shown) entry.session_id = common::uuid_v4();
  log::info(kExtTarget, std::string("Updated the main window visibility state: event=") +
                            (shown ? "show_main_window" : "hide_main_window") +
                            ", session_id=" + entry.session_id);
}

std::optional<shell::Window> window_label_of(const shell::AppHandle& app, QuarvelWindow window) {
  return app.get_webview_window(window_label(window));
}

// The second name of each event refers to an entry under types, so renaming one means renaming the
// other.
shell::TypedRegistry windows_typed_registry() {
  using shell::TypedField;
  using shell::TypedType;
  auto structure = [](const char* name, std::vector<TypedField> fields) {
    return TypedType{.name = name, .fields = std::move(fields)};
  };
  return shell::TypedRegistry{
      .plugin = kPluginName,
      .commands = windows_command_descriptions(),
      .events =
          {
              {kNavigate, "Navigate"},
              {kWindowDestroyed, "WindowDestroyed"},
              {kMainWindowState, "MainWindowState"},
              {kWindowStateChanged, "WindowStateChanged"},
          },
      .types =
          {
              TypedType{.name = "QuarvelWindow",
                        .kind = TypedType::Kind::tagged_enum,
                        .fields = {{"main"}, {"indicator"}},
                        .tag = "type",
                        .content = "value"},
              TypedType{.name = "KnownPosition",
                        .kind = TypedType::Kind::enumeration,
                        .fields = {{"left-half"}, {"right-half"}, {"center"}}},
              structure("WindowStateChanged", {{"window", "QuarvelWindow"},
                                               {"is_maximized", "boolean"},
                                               {"is_fullscreen", "boolean"},
                                               {"is_minimized", "boolean"}}),
              structure("WindowDestroyed", {{"window", "QuarvelWindow"}}),
              structure("Navigate", {{"path", "string"}}),
              structure("MainWindowState", {{"left_sidebar_expanded", "boolean"},
                                            {"right_panel_expanded", "boolean"}}),
          },
  };
}

shell::Result<shell::Plugin> windows_plugin_init() {
  shell::PluginSpec spec;
  spec.name = kPluginName;
  // The registry is built now and moved into the closure as its own copy, because setup runs
  // later, when the shell starts the plugin. Until manage() has run, try_state<State>() finds
  // nothing.
  spec.setup = [registry =
                    windows_typed_registry()](const shell::AppHandle& app) -> shell::Result<void> {
    registry.mount_events(app);
    app.manage(std::make_shared<State>());
    return {};
  };
  spec.invoke_handler = windows_invoke_handler;
  return shell::Plugin::create(std::move(spec));
}

}  // namespace quarvel::windows
