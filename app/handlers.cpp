// The application's handlers: run events and exit, deep links and second starts, window, page,
// menu and tray events.
#include "app/lib.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "log/log.h"
#include "plugins/gateway/src/gateway.h"
#include "plugins/misc/src/lib.h"
#include "shell/plugins/deep_link.h"

namespace quarvel::app {

// An exit passes here in two stages: the request, which can still be held back, and the exit
// itself, which runs the cleanup hooks. Other kinds are ignored.
void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event) {
  using Kind = shell::RunEvent::Kind;
  if (event.kind == Kind::exit_requested) {
    const auto code =
        event.code ? log::field("code", *event.code) : log::field("code", kNoExitCode);
    log::info(kLibTarget, "Exit requested", {code});
    // The test is for presence, so an explicit code of 0 also skips the gateway and lets the exit
    // go ahead.
    if (event.code) {
      log::info(kLibTarget,
                "Gateway async shutdown skipped because the exit request already carries an "
                "explicit exit code",
                {code});
      return;
    }
    const bool decision = gateway::on_exit_requested(app);
    log::info(kLibTarget, "Gateway shutdown decision for exit request",
              {log::field("shutdown_started", decision), log::field("prevent_exit", decision)});
    // Only this request is held back; a later one that carries a code takes the branch above and
    // goes through.
    if (decision) event.prevent_exit();
    return;
  }
  if (event.kind == Kind::exit) {
    log::info(kLibTarget, "Application exiting; running final cleanup hooks");
    misc::release_power_request_on_exit(app);
    gateway::on_app_exit(app);
  }
}

// -------------------------------------------------------------- deep links, second starts

std::optional<std::vector<common::Url>> parse_deep_link_payload(const shell::Json& payload) {
  shell::Json array = payload;
  // The list arrives either as a JSON array or as a string holding the text of one; both continue
  // as an array below.
  if (payload.is_string()) {
    auto read = common::read_ordered_json(payload.get_ref<const std::string&>());
    if (!read) return std::nullopt;
    array = std::move(*read);
  }
  if (!array.is_array()) return std::nullopt;
  std::vector<common::Url> urls;
  for (const auto& element : array) {
    // One bad element refuses the whole payload: ["app:x", 5] gives nullopt, not one URL. An empty
    // array gives an empty list.
    if (!element.is_string()) return std::nullopt;
    auto url = common::parse_url(element.get<std::string>());
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  return urls;
}

// The URL is logged and not used further here. The window's result can be dropped because
// show_main_window_with_trigger logs its own failure.
void handle_deep_link(const shell::AppHandle& app, const common::Url& url) {
  log::info(kLibTarget, "Deep link received", {log::field("url", url.href())});
  (void)show_main_window_with_trigger(app, "deep_link");
}

void on_secondary_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                           const std::string& cwd) {
  (void)cwd;
  // The arguments may hold a link, so the plugin gets them before the window is shown; without its
  // state this step is skipped.
  if (auto deep_link = app.try_state<shell::deep_link::DeepLink>())
    deep_link->handle_cli_arguments(args);
  log::info(kLibTarget, "Secondary instance redirected to the primary instance",
            {log::field("argc", args.size())});
  (void)show_main_window_with_trigger(app, "secondary_instance");
}

// ------------------------------------------------------------------------------ handlers

namespace {
constexpr std::string_view kModulePrefix = "prismark-module-";
constexpr std::string_view kMainBrowserPrefix = "prismark-main-browser-content-";
constexpr std::string_view kBrowserPrefix = "prismark-browser-content-";
}  // namespace

void on_window_event(const shell::Window& window, const shell::WindowEvent& event) {
  // The windows plugin sees every event, ahead of the filters below.
  windows::handle_window_event(window, event);
  if (event.kind != shell::WindowEvent::Kind::destroyed) return;
  const std::string& label = window.label();
  // Only destroyed module windows are announced: "prismark-module-chat" sends "chat" as the
  // payload.
  if (!label.starts_with(kModulePrefix)) return;
  (void)window.app().emit("prismark-module-window-closed", label.substr(kModulePrefix.size()));
}

void on_page_load(const shell::Webview& webview, const shell::PageLoadEvent& event) {
  const std::string& label = webview.label();
  std::string module_id;
  // The two prefixes part at their tenth character, so neither test can catch the other's labels.
  if (label.starts_with(kMainBrowserPrefix)) {
    module_id = label.substr(kMainBrowserPrefix.size());
  } else if (label.starts_with(kBrowserPrefix)) {
    module_id = label.substr(kBrowserPrefix.size());
  } else {
    return;
  }
  // A started load in "prismark-browser-content-7" sends loading true with moduleId "7"; any other
  // kind sends false.
  const shell::Json payload = {{"loading", event.kind == shell::PageLoadEvent::Kind::started},
                               {"moduleId", module_id}};
  if (auto sent = webview.app().emit("prismark-browser-loading-changed", payload); !sent)
    log::warn(kLibTarget, "Failed to emit browser loading state",
              {log::field("error", sent.error()), log::field("module_id", module_id)});
}

void on_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event) {
  const std::string id = event.id;
  trayv2::handle_menu_event(app, id);
}

void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event) {
  // Acting on the release alone keeps one click, with its press and release, from showing the
  // window twice.
  if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::MouseButton::left &&
      event.button_state == shell::MouseButtonState::up)
    (void)windows::show_window(app, windows::QuarvelWindow::Main);
}

}  // namespace quarvel::app
