// The window commands: argument decoding, and the bodies that the other parts of the
// plugin do not own. Each runs as a task on the runtime; a window that does not exist is no
// failure (acting commands answer null, questions false).

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/url.h"
#include "plugins/windows/src/windows.h"
#include "shell/args.h"
#include "shell/event_registry.h"

namespace quarvel::shell::args {

// Lets shell::args::get() decode this type by name of argument. The specialization has to stand
// before the first use of it, hence its place above the commands.
template <>
struct Decoder<windows::QuarvelWindow> {
  static Result<windows::QuarvelWindow> decode(const Json& v) {
    return windows::window_from_json(v);
  }
};

template <>
struct Decoder<windows::KnownPosition> {
  static Result<windows::KnownPosition> decode(const Json& v) {
    return windows::known_position_from_json(v);
  }
};

}  // namespace quarvel::shell::args

namespace quarvel::windows {

namespace {

using shell::Invoke;
using shell::Json;

// The order is part of the contract: the index of the matching name is cast straight to
// KnownPosition, so both lists must change together.
constexpr std::array<std::string_view, 3> kPositionNames = {"left-half", "right-half", "center"};

void answer(const Invoke& invoke, const shell::Result<void>& done) {
  if (done) {
    invoke.resolve(nullptr);
  } else {
    invoke.reject(done.error());
  }
}

// The plugin's own errors are objects and go to the front end as text, while the overload above
// passes the shell's error on unchanged.
void answer(const Invoke& invoke, const Expected<void>& done) {
  if (done) {
    invoke.resolve(nullptr);
  } else {
    invoke.reject(done.error().to_string());
  }
}

// Decodes `window`, then runs `body` with it and the live window, when there is one.
template <class Body>
void on_live_window(const Invoke& invoke, Body body) {
  auto identity = shell::args::get<QuarvelWindow>(invoke, "window");
  if (!identity) return invoke.reject(identity.error());
  // Whatever the name suggests, the result is used as the window itself: the body receives it as a
  // shell::Window.
  auto live = window_label_of(invoke.app(), *identity);
  if (!live) return invoke.resolve(nullptr);
  // From here the body owns the answer. It must resolve or reject on each of its paths, because
  // nothing is sent after it returns.
  body(*identity, *live);
}

// A command that passes one request to the window and answers null or the shell's error.
template <class Request>
void request(const Invoke& invoke, Request req) {
  // Capturing by reference is fine because the body runs before on_live_window() returns.
  on_live_window(invoke, [&](QuarvelWindow, const shell::Window& w) { answer(invoke, req(w)); });
}

// A question about the window; false when it does not exist.
template <class Question>
void ask(const Invoke& invoke, Question question) {
  auto identity = shell::args::get<QuarvelWindow>(invoke, "window");
  if (!identity) return invoke.reject(identity.error());
  auto live = window_label_of(invoke.app(), *identity);
  if (!live) return invoke.resolve(false);
  auto reply = question(*live);
  // Tests for an error, not for the answer: a question answered with false passes this line and is
  // resolved as false.
  if (!reply) return invoke.reject(reply.error());
  invoke.resolve(*reply);
}

// Decodes `window` and then the second argument, so that a bad window is reported first.
template <class T, class Body>
void with_second(const Invoke& invoke, std::string_view key, Body body) {
  auto identity = shell::args::get<QuarvelWindow>(invoke, "window");
  if (!identity) return invoke.reject(identity.error());
  // Decoded before the window is looked up, so a bad second argument is rejected even when the
  // window does not exist and the answer would otherwise be null.
  auto second = shell::args::get<T>(invoke, key);
  if (!second) return invoke.reject(second.error());
  auto live = window_label_of(invoke.app(), *identity);
  if (!live) return invoke.resolve(nullptr);
  body(*identity, *live, *second);
}

// Does not go through on_live_window(), so the request reaches show_window() even when the window
// does not exist yet.
void window_show(const Invoke& invoke) {
  auto identity = shell::args::get<QuarvelWindow>(invoke, "window");
  if (!identity) return invoke.reject(identity.error());
  auto query = shell::args::get_optional<std::string>(invoke, "query");
  // Only a query that fails to decode ends the command here; the optional value inside goes on to
  // show_window() as it is.
  if (!query) return invoke.reject(query.error());
  auto shown = show_window(invoke.app(), *identity, *query);
  if (!shown) return invoke.reject(shown.error().to_string());
  invoke.resolve(nullptr);
}

void window_position(const Invoke& invoke) {
  with_second<KnownPosition>(
      invoke, "pos", [&](QuarvelWindow, const shell::Window& w, KnownPosition pos) {
        // The result has two layers: the outer one is a failed call, the inner one is empty when
        // the window is on no monitor. Each is rejected with its own error.
        auto monitor = w.current_monitor();
        if (!monitor) return invoke.reject(monitor.error());
        if (!*monitor) return invoke.reject(WindowsPluginError::monitor_not_found().to_string());
        auto outer = w.outer_size();
        if (!outer) return invoke.reject(outer.error());
        auto scale = w.scale_factor();
        if (!scale) return invoke.reject(scale.error());
        // Monitor and window sizes are read in physical pixels, while the position that is set is
        // logical; the scale factor read above links the two.
        answer(invoke, w.set_position(known_position_place(pos, **monitor, *outer, *scale)));
      });
}

void window_get_floating(const Invoke& invoke) {
  auto identity = shell::args::get<QuarvelWindow>(invoke, "window");
  if (!identity) return invoke.reject(identity.error());
  auto state = invoke.app().try_state<State>();
  // Answers from the plugin's stored flag and does not ask the window, so it works without a live
  // window. Without the state the answer is false.
  invoke.resolve(state && state->floating(*identity));
}

void window_set_floating(const Invoke& invoke) {
  with_second<bool>(invoke, "v", [&](QuarvelWindow identity, const shell::Window& w, bool v) {
    // The window is changed first and the flag stored only when that succeeded, so
    // window_get_floating() does not report a setting the window refused.
    if (auto r = w.set_always_on_top(v); !r) return invoke.reject(r.error());
    if (auto state = invoke.app().try_state<State>()) state->set_floating(identity, v);
    invoke.resolve(nullptr);
  });
}

void window_navigate(const Invoke& invoke) {
  with_second<std::string>(invoke, "path",
                           [&](QuarvelWindow, const shell::Window& w, const std::string& path) {
                             auto current = w.url();
                             if (!current) return invoke.reject(current.error());
                             // The address is built from the window's current one, so the caller
                             // passes only a path with an optional query.
                             auto address = navigation_address(*current, path);
                             if (!address) return invoke.reject(address.error());
                             answer(invoke, w.navigate(*address));
                           });
}

void window_emit_navigate(const Invoke& invoke) {
  with_second<std::string>(
      invoke, "path", [&](QuarvelWindow identity, const shell::Window&, const std::string& path) {
        // The live window serves only as a check here: for one that does not exist, with_second()
        // has already answered null and no event is emitted. The event is addressed by the label
        // of the identity.
        answer(invoke, shell::emit_typed_to(invoke.app(), window_label(identity), kPluginName,
                                            kNavigate, {{"path", path}}));
      });
}

void window_restore_state(const Invoke& invoke) {
  auto identity = shell::args::get<QuarvelWindow>(invoke, "window");
  if (!identity) return invoke.reject(identity.error());
  answer(invoke, restore_window_geometry(invoke.app(), *identity));
}

void window_save_state(const Invoke& invoke) {
  // Saving takes only the app and not this window, yet the argument is still decoded so that a
  // missing or bad one is rejected as in the other commands.
  auto identity = shell::args::get<QuarvelWindow>(invoke, "window");
  if (!identity) return invoke.reject(identity.error());
  answer(invoke, save_window_geometry(invoke.app()));
}

void window_set_dock_visibility(const Invoke& invoke) {
  with_second<bool>(invoke, "visible", [&](QuarvelWindow, const shell::Window& w, bool visible) {
    // The meaning is turned round: visible = true has to clear the skip-taskbar setting.
    answer(invoke, w.set_skip_taskbar(!visible));
  });
}

// A command whose first argument is the window it acts on.
shell::TypedCommand command(std::string name, std::string result,
                            std::vector<shell::TypedArgument> more = {}) {
  // Puts the window in front of the extra arguments, so window_position is described with "window"
  // first and "pos" second.
  more.insert(more.begin(), shell::TypedArgument{"window", "QuarvelWindow"});
  return shell::TypedCommand{
      .name = std::move(name), .arguments = std::move(more), .result_type = std::move(result)};
}

shell::TypedCommand dock_command() {
  auto dock = command("window_set_dock_visibility", "null", {{"visible", "boolean"}});
  // The command itself reads the key "window"; only its description names the argument so.
  dock.arguments[0].name = "_window";
  return dock;
}

// Ties a command's description to the function that runs it. run is a plain function pointer, so a
// lambda in the table may not capture anything; what it needs has to come from the Invoke.
struct Route {
  shell::TypedCommand description;
  void (*run)(const Invoke&);
};

// The one list of commands, in the order in which the plugin lists them to the front end: the
// handler and the description both come from it.
const std::vector<Route>& routes() {
  // Built once, on the first call, and not changed afterwards, so the references handed out stay
  // valid. A new command needs one entry here, and its description has to match the argument keys
  // its handler reads.
  static const std::vector<Route> table = {
      {command("window_show", "null", {{"query", "string | null", true}}), window_show},
      {command("window_hide", "null"),
       [](const Invoke& i) { request(i, [](const auto& w) { return w.hide(); }); }},
      {command("window_destroy", "null"),
       [](const Invoke& i) { request(i, [](const auto& w) { return w.destroy(); }); }},
      {command("window_position", "null", {{"pos", "KnownPosition"}}), window_position},
      {command("window_resize_default", "null"),
       [](const Invoke& i) {
         // The default size depends on which window it is, so this needs the identity as well as
         // the live window and cannot use request().
         on_live_window(i, [&](QuarvelWindow identity, const shell::Window& w) {
           answer(i, w.set_size(default_inner_size(identity)));
         });
       }},
      {command("window_get_floating", "boolean"), window_get_floating},
      {command("window_set_floating", "null", {{"v", "boolean"}}), window_set_floating},
      {command("window_navigate", "null", {{"path", "string"}}), window_navigate},
      {command("window_emit_navigate", "null", {{"path", "string"}}), window_emit_navigate},
      {command("window_is_visible", "boolean"),
       [](const Invoke& i) { ask(i, [](const auto& w) { return w.is_visible(); }); }},
      {command("window_minimize", "null"),
       [](const Invoke& i) { request(i, [](const auto& w) { return w.minimize(); }); }},
      {command("window_maximize", "null"),
       [](const Invoke& i) { request(i, [](const auto& w) { return w.maximize(); }); }},
      {command("window_unmaximize", "null"),
       [](const Invoke& i) { request(i, [](const auto& w) { return w.unmaximize(); }); }},
      {command("window_close", "null"),
       [](const Invoke& i) { request(i, [](const auto& w) { return w.close(); }); }},
      {command("window_is_maximized", "boolean"),
       [](const Invoke& i) { ask(i, [](const auto& w) { return w.is_maximized(); }); }},
      // Nothing to centre on this desktop: the window has no traffic-light buttons.
      {command("window_traffic_light_center_y", "f64 | null"),
       [](const Invoke& i) {
         // The answer is null either way, but a bad window argument is still reported as an error.
         auto identity = shell::args::get<QuarvelWindow>(i, "window");
         if (!identity) return i.reject(identity.error());
         i.resolve(nullptr);
       }},
      {command("window_restore_state", "null"), window_restore_state},
      {command("window_save_state", "null"), window_save_state},
      {dock_command(), window_set_dock_visibility},
  };
  return table;
}

}  // namespace

// The position is found by its index in kPositionNames: "right-half" is entry 1 and becomes the
// enumerator with the value 1. A value that matches no name returns the decoding error.
shell::Result<KnownPosition> known_position_from_json(const shell::Json& value) {
  auto index = shell::args::unit_variant(value, kPositionNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<KnownPosition>(*index);
}

// Works in logical units throughout and returns a position on the whole desktop, not one relative
// to the monitor. The scale factor is a divisor and must not be zero.
shell::LogicalPosition known_position_place(KnownPosition position, const shell::Monitor& monitor,
                                            shell::PhysicalSize outer_size, double scale_factor) {
  // A monitor 3840 pixels wide at scale 2 counts as 1920 here.
  const double mw = monitor.size.width / scale_factor;
  const double mh = monitor.size.height / scale_factor;
  const double ww = outer_size.width / scale_factor;
  const double wh = outer_size.height / scale_factor;
  // The centre is the starting value and the two halves replace it. On a 1920 wide monitor an 800
  // wide window gets 560 for the centre, 960 - 800 = 160 for the left half, so that its right edge
  // meets the middle, and 960 for the right half.
  double base = mw / 2 - ww / 2;
  if (position == KnownPosition::left_half) base = mw / 2 - ww;
  if (position == KnownPosition::right_half) base = mw / 2;
  // A window larger than the monitor lines up its right or bottom edge with the monitor's.
  const double x = std::min(mw - ww, std::max(base, 0.0));
  // A height of 600 on 1080 gives 240. A height of 1200 gives -60, raised to 0 and then lowered to
  // 1080 - 1200 = -120, so the top is cut off and the bottom edges meet. The order matters: the
  // outer min has the last word.
  const double y = std::min(mh - wh, std::max((mh - wh) / 2, 0.0));
  // Adds the monitor's own origin, scaled like the sizes; without it a window on a second monitor
  // would jump to the one at the origin.
  return {monitor.position.x / scale_factor + x, monitor.position.y / scale_factor + y};
}

// Replaces path and query of the current address and keeps its remaining parts as the URL helpers
// leave them. With "/settings?tab=2" the path becomes "/settings" and the query "tab=2". A failure
// in parsing or in either replacement is returned to the caller.
shell::Result<std::string> navigation_address(std::string_view current, std::string_view path) {
  auto url = common::parse_url(current);
  if (!url) return std::unexpected(url.error());
  const auto mark = path.find('?');
  // Without a question mark the position is npos, and substr then takes the whole string as the
  // path.
  auto with_path = common::with_path(*url, path.substr(0, mark));
  if (!with_path) return std::unexpected(with_path.error());
  // Stays empty when there is no question mark; a path that ends in one passes an empty query
  // instead, which is a different value.
  std::optional<std::string_view> query;
  if (mark != std::string_view::npos) query = path.substr(mark + 1);
  auto done = common::with_query(*with_path, query);
  if (!done) return std::unexpected(done.error());
  return done->href();
}

// Returns false for a command that is not in the table and leaves the invoke unanswered. True
// means only that the command was started; its result or error follows from the task.
bool windows_invoke_handler(shell::Invoke& invoke) {
  const auto& table = routes();
  auto found = std::find_if(table.begin(), table.end(),
                            [&](const Route& r) { return r.description.name == invoke.command(); });
  if (found == table.end()) return false;
  // The task may run after this function has returned, so it takes its own copy of the invoke and
  // of the function pointer instead of references.
  invoke.app().spawn([invoke, run = found->run] { run(invoke); });
  return true;
}

// Copies the descriptions in table order, so what is listed here is exactly what the handler above
// accepts.
std::vector<shell::TypedCommand> windows_command_descriptions() {
  std::vector<shell::TypedCommand> out;
  for (const auto& route : routes()) out.push_back(route.description);
  return out;
}

}  // namespace quarvel::windows
