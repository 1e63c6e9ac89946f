#pragma once

// How the application is put together and how it reacts once running. `main` only calls
// `run`; everything else is reachable from here so that tests can build the very same
// application over the headless backend, with their own socket folder and gateway options.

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

// Plugins are initialised in registration order and some read state that an earlier one
// manages, so the order lives in this one place.
shell::Builder make_builder(StartOptions options = {});

// How the loop ended: its exit code, and whether the program is to start again.
struct RunOutcome {
  int code = 0;
  bool restart = false;
  // The application's core, kept until the process ends (see run_async).
  std::shared_ptr<void> core;
};

// Never returns: the loop's exit code becomes the process's, after the program was started
// again with its arguments when a restart was asked for.
[[noreturn]] void run();
// Builds the application, runs its loop and drops the application.
RunOutcome run_async();

// The context the shell receives: the application's configuration facts, the front end's
// assets and the admission of plugin commands.
std::shared_ptr<const shell::Context> make_app_context(assets::EmbeddedAssets assets);

using ContextFactory =
    std::function<std::expected<std::shared_ptr<const shell::Context>, std::string>()>;

// Building the context may need more stack than the calling thread has left, so it runs on a
// thread whose stack size we choose. Nothing can run without a context, so a failure here is
// fatal and ends the process with the code of an unrecoverable fault.
std::shared_ptr<const shell::Context> build_context_on_thread(ContextFactory factory);
std::shared_ptr<const shell::Context> build_context_on_thread(assets::EmbeddedAssets assets);

[[nodiscard]] std::expected<void, windows::WindowsPluginError> show_main_window_with_trigger(
    const shell::AppHandle& app, std::string_view trigger);

// Runs once the loop is up: logging can only be installed then, and the tray needs the loop.
[[nodiscard]] shell::Result<void> app_setup(shell::App& app);

void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event);

// All or nothing: a payload with one bad link is dropped whole, so a handler never acts on
// part of a batch. Some senders hand the array over as JSON text instead of JSON.
std::optional<std::vector<common::Url>> parse_deep_link_payload(const shell::Json& payload);
void handle_deep_link(const shell::AppHandle& app, const common::Url& url);
void on_secondary_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                           const std::string& cwd);

void on_window_event(const shell::Window& window, const shell::WindowEvent& event);
void on_page_load(const shell::Webview& webview, const shell::PageLoadEvent& event);
void on_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event);
void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event);

}  // namespace quarvel::app
