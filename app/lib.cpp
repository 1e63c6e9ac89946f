#include "app/lib.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "app/build_facts.h"
#include "app/commands.h"
#include "app/context/shell_context.h"
#include "app/ext.h"
#include "app/logging/logging.h"
#include "common/text.h"
#include "log/log.h"
#include "plugins/auth-server/src/auth_server.h"
#include "plugins/gateway/src/gateway.h"
#include "plugins/helloworld/src/helloworld.h"
#include "plugins/misc/src/lib.h"
#include "plugins/misc/src/system_info.h"
#include "plugins/voice/src/voice.h"
#include "quarvel/build_settings.h"
#include "shell/backends/default_backend.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/deep_link.h"
#include "shell/plugins/ready_made.h"

namespace quarvel::app {

namespace fs = std::filesystem;

extern const std::uint8_t tray_icon_png[];
extern const std::size_t tray_icon_png_size;

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// A start-up fault the program cannot continue from: one line on standard error, then the
// exit code of an unrecoverable failure.
[[noreturn]] void panic(std::string_view message) {
  std::fprintf(stderr, "quarvel: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  std::_Exit(101);
}

shell::Plugin expect_plugin(shell::Result<shell::Plugin> plugin) {
  if (!plugin) panic("valid plugin: " + plugin.error());
  return std::move(*plugin);
}

struct ContextJob {
  ContextFactory factory;
  std::expected<std::shared_ptr<const shell::Context>, std::string> result =
      std::unexpected(std::string("the context was not built"));
};

void* run_context_job(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = job->factory();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

std::string path_text(const fs::path& path) {
  return path.string();
}

}  // namespace

// ------------------------------------------------------------------------------- start-up

shell::Builder make_builder(StartOptions options) {
  shell::Builder builder;
  builder.plugin(expect_plugin(
      shell::single_instance::init(on_secondary_instance, std::move(options.single_instance))));
  builder.plugin(expect_plugin(misc::misc_plugin_init()));
  builder.plugin(expect_plugin(helloworld::helloworld_plugin_init()));
  builder.plugin(expect_plugin(gateway::gateway_plugin_init({options.gateway_watchdog})));
  builder.plugin(expect_plugin(auth_server::auth_server_plugin_init()));
  builder.plugin(expect_plugin(voice::voice_plugin_init()));
  builder.plugin(expect_plugin(trayv2::trayv2_plugin_init({std::move(options.open_url)})));
  builder.plugin(expect_plugin(shell::plugins::dialog()));
  builder.plugin(expect_plugin(shell::plugins::store()));
  builder.plugin(expect_plugin(shell::plugins::os()));
  builder.plugin(expect_plugin(shell::plugins::opener()));
  builder.plugin(expect_plugin(shell::plugins::updater()));
  builder.plugin(expect_plugin(shell::plugins::window_state()));
  builder.plugin(expect_plugin(shell::deep_link::init()));
  builder.plugin(expect_plugin(shell::plugins::clipboard_manager()));
  builder.plugin(expect_plugin(shell::plugins::shell()));
  builder.plugin(expect_plugin(shell::plugins::http()));
  builder.plugin(expect_plugin(windows::windows_plugin_init()));
  builder.plugin(expect_plugin(shell::plugins::process()));
  builder.plugin(expect_plugin(shell::plugins::global_shortcut()));
  builder.plugin(
      expect_plugin(shell::autostart::init(shell::autostart::MacosLauncher::launch_agent, {})));
  builder.plugin(expect_plugin(shell::plugins::prevent_default()));

  builder.invoke_handler(app_invoke_handler);
  builder.on_page_load(on_page_load);
  builder.on_window_event(on_window_event);
  builder.on_menu_event(on_menu_event);
  builder.setup(app_setup);

  builder.backend(options.backend ? std::move(options.backend) : shell::create_default_backend());
  builder.handle_signals(options.handle_signals);
  return builder;
}

void run() {
  std::shared_ptr<shell::Runtime> runtime;
  try {
    runtime = std::make_shared<shell::Runtime>();
  } catch (const std::exception& e) {
    panic(std::string("Failed building the Runtime: ") + e.what());
  }
  if (auto handed = shell::set_runtime(std::move(runtime)); !handed) panic(handed.error());
  const int code = run_async();
  std::fflush(nullptr);
  // The runtime's workers may still hold tasks (a watchdog timer, a detached command); the
  // process ends here without waiting for them.
  std::_Exit(code);
}

int run_async() {
  auto builder = make_builder();
  auto context = build_context_on_thread(assets::embedded_assets());
  auto built = builder.build(std::move(context));
  if (!built) panic("failed to build the application: " + built.error());
  shell::App app = std::move(*built);
  (void)show_main_window_with_trigger(app.handle(), "startup");
  return app.run(on_run_event);
}

std::shared_ptr<const shell::Context> make_app_context(assets::EmbeddedAssets assets) {
  auto context = context::make_shell_context(assets);
  if (!context) panic("the generated application context failed: " + context.error());
  return std::move(*context);
}

std::shared_ptr<const shell::Context> build_context_on_thread(ContextFactory factory) {
  ContextJob job{std::move(factory)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, run_context_job, &job);
  pthread_attr_destroy(&attr);
  if (started != 0) panic("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    // A failure text may span lines; the report stays one line.
    const std::string why =
        common::escape_control(job.result ? std::string("no context") : job.result.error());
    std::fprintf(stderr,
                 "quarvel: the generated application context failed during its creation: %s\n",
                 why.c_str());
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(*job.result);
}

std::shared_ptr<const shell::Context> build_context_on_thread(assets::EmbeddedAssets assets) {
  return build_context_on_thread([assets] { return context::make_shell_context(assets); });
}

std::expected<void, windows::WindowsPluginError> show_main_window_with_trigger(
    const shell::AppHandle& app, std::string_view trigger) {
  auto shown = windows::show_window(app, windows::QuarvelWindow::Main);
  if (shown) return {};
  log::error(kLibTarget, "Failed to show main window",
             {log::str("trigger", trigger), log::field("error", shown.error().to_string())});
  return std::unexpected(shown.error());
}

// --------------------------------------------------------------------------------- set-up

shell::Result<void> app_setup(shell::App& app) {
  const shell::AppHandle handle = app.handle();
  const misc::SystemInfo system = misc::collect_system_info();

  const auto paths = handle.path();
  const auto app_data = paths.app_data_dir();
  fs::path log_dir;
  if (app_data) {
    log_dir = *app_data / "logs";
  } else {
    log_dir = paths.temp_dir().value_or(fs::path("/tmp")) / "Quarvel" / "logs";
  }
  std::error_code folder_error;
  fs::create_directories(log_dir, folder_error);
  init_logging(log_dir);
  // Without its folder the application still runs, logging to the console alone.
  if (folder_error)
    log::error(
        kLibTarget, "Failed to create the log folder",
        {log::field("log_dir", path_text(log_dir)), log::field("error", folder_error.message())});

  log::info(kLibTarget, kStartBanner);
  const auto& package = handle.config().package;
  log::info(kLibTarget, "Application bootstrap context",
            {
                log::field("app_name", package.name),
                log::field("app_version", package.version),
                log::field("crate_name", package.crate_name),
                log::field("build_timestamp", build_facts::kTimestamp),
                log::field("build_git_commit", build_facts::kGitCommit),
                log::field("build_git_branch", build_facts::kGitBranch),
                log::field("build_git_dirty", build_facts::kGitDirty),
                log::str("build_profile", build_facts::kProfile),
                log::field("target_os", system.platform),
                log::field("system_name", system.os_name),
                log::field("os_version", system.os_version),
                log::field("cpu_arch", system.cpu_arch),
                log::field("target_arch", system.target_arch),
                log::field("host_name", system.host_name),
                log::field("os_locale", system.os_locale),
                log::field("os_timezone", system.os_timezone),
                log::field("app_data_dir", app_data ? path_text(*app_data) : "Unavailable"),
                log::field("log_dir", path_text(log_dir)),
            });

  // Deep links. The listener holds the application weakly: it lives inside it.
  std::weak_ptr<shell::detail::AppCore> weak = handle.core();
  handle.state<shell::deep_link::DeepLink>().on_open_url([weak](const shell::Event& event) {
    auto core = weak.lock();
    if (!core) return;
    auto urls = parse_deep_link_payload(event.payload);
    if (!urls) return;
    const shell::AppHandle app(core);
    for (const auto& url : *urls) handle_deep_link(app, url);
  });

  // The tray. Without it the application still runs; the failure is logged.
  auto tray = [&]() -> shell::Result<void> {
    auto menu = trayv2::build_tray_menu(handle, trayv2::current_locale(handle));
    if (!menu) return std::unexpected(menu.error());
    auto image = shell::Image::from_png({tray_icon_png, tray_icon_png_size});
    if (!image) return std::unexpected(image.error());
    shell::TrayIconConfig config;
    config.id = trayv2::kTrayId;
    config.icon = std::move(*image);
    config.tooltip = "Quarvel";
    config.menu = std::move(*menu);
    config.menu_on_left_click = false;
    config.icon_as_template = false;
    config.on_menu_event = on_menu_event;
    config.on_tray_icon_event = on_tray_icon_event;
    auto created = handle.create_tray(std::move(config));
    if (!created) return std::unexpected(created.error());
    return {};
  }();
  if (!tray)
    log::error(kLibTarget, "Failed to create the tray icon", {log::field("error", tray.error())});

  (void)handle.state<shell::autostart::Autostart>().disable();

  handle.spawn([handle] {
    log::Span span(log::Level::info, kExtTarget, "setup_local_ai");
    if (auto ready = setup_local_ai(handle); !ready)
      log::error(kExtTarget, "Local AI set-up failed", {log::field("error", ready.error())});
  });
  return {};
}

// ----------------------------------------------------------------------- run events, exit

void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event) {
  using Kind = shell::RunEvent::Kind;
  if (event.kind == Kind::exit_requested) {
    const auto code =
        event.code ? log::field("code", *event.code) : log::field("code", kNoExitCode);
    log::info(kLibTarget, "Exit requested", {code});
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
  if (payload.is_string()) {
    array = shell::Json::parse(payload.get<std::string>(), nullptr, false);
    if (array.is_discarded()) return std::nullopt;
  }
  if (!array.is_array()) return std::nullopt;
  std::vector<common::Url> urls;
  for (const auto& element : array) {
    if (!element.is_string()) return std::nullopt;
    auto url = common::parse_url(element.get<std::string>());
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  return urls;
}

void handle_deep_link(const shell::AppHandle& app, const common::Url& url) {
  log::info(kLibTarget, "Deep link received", {log::field("url", url.href())});
  (void)show_main_window_with_trigger(app, "deep_link");
}

void on_secondary_instance(const shell::AppHandle& app, std::vector<std::string> args,
                           std::string cwd) {
  (void)cwd;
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
  windows::handle_window_event(window, event);
  if (event.kind != shell::WindowEvent::Kind::destroyed) return;
  const std::string& label = window.label();
  if (!label.starts_with(kModulePrefix)) return;
  (void)window.app().emit("prismark-module-window-closed", label.substr(kModulePrefix.size()));
}

void on_page_load(const shell::Webview& webview, const shell::PageLoadEvent& event) {
  const std::string& label = webview.label();
  std::string module_id;
  if (label.starts_with(kMainBrowserPrefix)) {
    module_id = label.substr(kMainBrowserPrefix.size());
  } else if (label.starts_with(kBrowserPrefix)) {
    module_id = label.substr(kBrowserPrefix.size());
  } else {
    return;
  }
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
  if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::MouseButton::left &&
      event.button_state == shell::MouseButtonState::up)
    (void)windows::show_window(app, windows::QuarvelWindow::Main);
}

}  // namespace quarvel::app
