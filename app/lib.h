#pragma once

// The program's start-up and its handlers: the run function with the plugins in their order,
// the set-up hook, the run events and the exit sequence, deep links and second starts, and the
// window, page-load, menu and tray handlers.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/assets/embedded_assets.h"
#include "common/url.h"
#include "plugins/gateway/src/manager.h"
#include "plugins/trayv2/src/trayv2.h"
#include "plugins/windows/src/windows.h"
#include "shell/app.h"
#include "shell/plugins/single_instance.h"

namespace quarvel::app {

inline constexpr const char* kLibTarget = "quarvel_lib";
inline constexpr const char* kExtTarget = "quarvel_lib::ext";

inline constexpr const char* kStartBanner = "*********** Application started ***********\n\n";
inline constexpr const char* kNoExitCode = "none";  // how `code` reads for a request without one

// What differs between the program and a test that builds it.
struct StartOptions {
  std::unique_ptr<shell::Backend> backend;          // null: the default backend
  shell::single_instance::Options single_instance;  // defaults: this process and its user
  bool handle_signals = true;
  gateway::GatewayOptions gateway;
  trayv2::UrlOpener open_url;  // null: the desktop's default handler
};

// The 22 plugins in their order, then the application's five handlers.
shell::Builder make_builder(StartOptions options = {});

// The program: builds the runtime and runs `run_async`; ends the process with the loop's code.
[[noreturn]] void run();
// Builds the application and runs its loop; answers the loop's exit code.
int run_async();

// The context the shell receives: the application's configuration facts, the front end's
// assets and the admission of plugin commands.
std::shared_ptr<const shell::Context> make_app_context(assets::EmbeddedAssets assets);

using ContextFactory =
    std::function<std::expected<std::shared_ptr<const shell::Context>, std::string>()>;

// Runs `factory` on a thread of its own with an 8 MiB stack and waits for it. When the
// construction fails, writes one line to standard error and ends the process with code 101.
std::shared_ptr<const shell::Context> build_context_on_thread(ContextFactory factory);
std::shared_ptr<const shell::Context> build_context_on_thread(assets::EmbeddedAssets assets);

std::expected<void, windows::WindowsPluginError> show_main_window_with_trigger(
    const shell::AppHandle& app, std::string_view trigger);

// The set-up hook, run once when the loop is ready.
shell::Result<void> app_setup(shell::App& app);

void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

// A JSON array of URL texts, every one a valid URL; none when anything does not parse. A text
// payload is read as JSON first (white space may surround the array).
std::optional<std::vector<common::Url>> parse_deep_link_payload(const shell::Json& payload);
void handle_deep_link(const shell::AppHandle& app, const common::Url& url);
void on_secondary_instance(const shell::AppHandle& app, std::vector<std::string> args,
                           std::string cwd);

void on_window_event(const shell::Window& window, const shell::WindowEvent& event);
void on_page_load(const shell::Webview& webview, const shell::PageLoadEvent& event);
void on_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event);
void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event);

}  // namespace quarvel::app
