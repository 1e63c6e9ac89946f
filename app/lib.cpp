// Start-up: the builder with every plugin, the runtime, the context on its own thread, and the
// panic path for faults the program cannot continue from.
#include "app/lib.h"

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
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/exit_signals.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "plugins/auth-server/src/auth_server.h"
#include "plugins/gateway/src/gateway.h"
#include "plugins/helloworld/src/helloworld.h"
#include "plugins/misc/src/lib.h"
#include "plugins/misc/src/system_info.h"
#include "plugins/voice/src/lib.h"
#include "quarvel/build_settings.h"
#include "shell/backends/default_backend.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/deep_link.h"
#include "shell/plugins/ready_made.h"

namespace quarvel::app {

namespace fs = std::filesystem;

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

void run_context_job(ContextJob& job) {
  try {
    job.result = job.factory();
  } catch (const std::exception& e) {
    job.result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job.result = std::unexpected(std::string("unknown failure"));
  }
}

}  // namespace

// ------------------------------------------------------------------------------- start-up

shell::Builder make_builder(StartOptions options) {
  shell::Builder builder;
  builder.plugin(expect_plugin(
      shell::single_instance::init(on_secondary_instance, std::move(options.single_instance))));
  builder.plugin(expect_plugin(misc::misc_plugin_init()));
  builder.plugin(expect_plugin(helloworld::helloworld_plugin_init()));
  builder.plugin(expect_plugin(gateway::gateway_plugin_init(std::move(options.gateway))));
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

  if (options.backend) {
    builder.backend(std::move(options.backend));
  } else {
    auto backend = shell::create_default_backend();
    if (!backend) panic(backend.error());
    builder.backend(std::move(*backend));
  }
  builder.handle_signals(options.handle_signals);
  return builder;
}

void run() {
  // A console, agent or page connection that goes away mid-write is an error for its writer,
  // never the end of the application.
  platform::ignore_broken_pipes();
  std::shared_ptr<shell::Runtime> runtime;
  try {
    runtime = std::make_shared<shell::Runtime>();
  } catch (const std::exception& e) {
    panic(std::string("Failed building the Runtime: ") + e.what());
  }
  // Every text the program prints or reads is UTF-8; a Windows console must take it as such.
  platform::use_utf8_console();
  if (auto handed = shell::set_runtime(std::move(runtime)); !handed) panic(handed.error());
  const RunOutcome outcome = run_async();
  std::fflush(nullptr);
  if (outcome.restart) {
    // The application, its agent and its single-instance listener are gone by now, so the
    // new run starts as a first instance.
    if (auto failed = platform::start_program_again(platform::command_line())) {
      std::fprintf(stderr, "quarvel: cannot start again: %s\n", failed.message().c_str());
      std::fflush(nullptr);
    }
  }
  // The runtime's workers may still hold tasks (a watchdog timer, a detached command); the
  // process ends here without waiting for them.
  std::_Exit(outcome.code);
}

RunOutcome run_async() {
  auto builder = make_builder();
  auto context = build_context_on_thread(assets::embedded_assets());
  auto built = builder.build(std::move(context));
  if (!built) panic("failed to build the application: " + built.error());
  shell::App app = std::move(*built);
  (void)show_main_window_with_trigger(app.handle(), "startup");
  RunOutcome outcome;
  outcome.code = app.run(on_run_event);
  outcome.restart = app.restart_requested();
  // Dropping the application runs the plugins' drop hooks; its core, with the backend, stays
  // until the process ends. A task still finishing on a worker may hold a handle, and the last
  // one must not destroy the backend away from the loop's thread.
  outcome.core = app.handle().core();
  return outcome;
}

std::shared_ptr<const shell::Context> make_app_context(assets::EmbeddedAssets assets) {
  auto context = context::make_shell_context(assets);
  if (!context) panic("the generated application context failed: " + context.error());
  return std::move(*context);
}

std::shared_ptr<const shell::Context> build_context_on_thread(ContextFactory factory) {
  ContextJob job{std::move(factory)};
  auto ran =
      platform::run_on_thread("app-context", kContextStackSize, [&job] { run_context_job(job); });
  if (!ran) panic("unable to create thread with 8MiB stack");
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

}  // namespace quarvel::app
