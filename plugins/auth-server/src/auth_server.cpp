/*
 * Ties the callback server to the application as a plugin with four commands. Setup creates one
 * shared state, hands it to the application and spawns the first start; the invoke handler claims
 * commands by name and runs each on a spawned task. Every path takes the state's lock first:
 * starting and stopping hold it alone, while the two queries share it.
 */
#include "plugins/auth-server/src/auth_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "log/log.h"
#include "shell/app.h"

namespace quarvel::auth_server {

namespace {

using shell::Json;

void auto_start(const shell::AppHandle& app, const std::shared_ptr<AuthServerState>& state) {
  // Held across the whole start, so a command arriving meanwhile waits and then sees either a
  // running server or a failed start, nothing in between.
  std::unique_lock lock(state->lock);
  auto started = start_callback_server(app, *state);
  if (!started) {
    // A failed start is only logged. The plugin stays usable, and a later start_auth_server
    // command tries again on the same state.
    log::error(kLibTarget,
               "[AuthServer] Failed to auto-start the local callback server: " + started.error());
    return;
  }
  const std::string base = base_url(state->port);
  log::info(kLibTarget, fmt::format("[AuthServer] Auto-started the local callback server: "
                                    "redirect_url={}, env_key={}, env_value={}",
                                    *started, kBaseUrlEnv, base));
}

// Expects a command the handler has already matched against the registry. The names are tested one
// by one and the last return serves the only one left, get_auth_server_url, so a new command needs
// its own branch before that point.
[[nodiscard]] shell::InvokeResult run_command(const shell::Invoke& invoke, AuthServerState& state) {
  const std::string& cmd = invoke.command();
  if (cmd == "start_auth_server") {
    std::unique_lock lock(state.lock);
    auto started = start_callback_server(invoke.app(), state);
    if (!started) return std::unexpected(Json(started.error()));
    return Json(*started);
  }
  if (cmd == "stop_auth_server") {
    std::unique_lock lock(state.lock);
    // The sender is taken out and the port cleared before anything is signalled, so a second stop
    // finds nothing to do and still answers null. The explicit reset means that nothing depends on
    // what the move leaves behind.
    if (auto sender = std::move(state.shutdown)) {
      state.shutdown.reset();
      state.port = 0;
      // A server whose task died is already stopped: nothing to say or signal.
      if (sender->serving()) {
        // Logged first, so that the server's own "has stopped" line comes after it.
        log::info(kServerTarget, "[AuthServer] Stopping the local callback server");
        (void)sender->send();  // a server that ended meanwhile needs no signal
      }
    }
    return Json(nullptr);
  }
  std::shared_lock lock(state.lock);
  // Port 0 stands for no running server. The port query passes it on as a normal answer, while the
  // URL query turns it into an error.
  const std::uint16_t port = running_port(state);
  if (cmd == "get_auth_server_port") return Json(port);
  if (port == 0) return std::unexpected(Json("Auth server is not running"));
  return Json(base_url(port));
}

}  // namespace

shell::TypedRegistry auth_server_command_registry() {
  auto command = [](const char* name, const char* result, const char* documentation) {
    return shell::TypedCommand{.name = name, .result_type = result, .documentation = documentation};
  };
  return shell::TypedRegistry{
      .plugin = kPluginName,
      .commands =
          {
              command("start_auth_server", "string",
                      " 启动本地认证回调 HTTP 服务器，返回 redirect URL（如 "
                      "http://127.0.0.1:{port}/auth/callback）"),
              command("stop_auth_server", "null", " 停止本地认证回调 HTTP 服务器"),
              command("get_auth_server_port", "u16", " 获取当前认证服务器端口（未启动返回 0）"),
              command(
                  "get_auth_server_url", "string",
                  " 获取当前认证服务器的基础 URL（如 http://127.0.0.1:{port}），未启动返回错误"),
          },
  };
}

bool auth_server_invoke_handler(shell::Invoke& invoke) {
  // The table that describes the commands also decides which ones are claimed, so a command left
  // out of it never reaches run_command.
  static const shell::TypedRegistry described = auth_server_command_registry();
  if (std::ranges::find(described.commands, invoke.command(), &shell::TypedCommand::name) ==
      described.commands.end())
    return false;
  auto state = invoke.app().try_state<AuthServerState>();
  if (!state) {
    // Still returns true: the command belongs to this plugin and has been answered, if only with a
    // rejection.
    invoke.reject("the auth-server plugin is not set up");
    return true;
  }
  // The work is spawned because it may wait for the lock. The closure keeps its own copies of the
  // invocation and the state pointer, since it can outlive this call.
  invoke.app().spawn([invoke, state] { invoke.respond(run_command(invoke, *state)); });
  return true;
}

shell::Result<shell::Plugin> auth_server_plugin_init(ServerOptions options) {
  shell::PluginSpec spec;
  spec.name = kPluginName;
  spec.invoke_handler = auth_server_invoke_handler;
  spec.setup = [options](const shell::AppHandle& app) -> shell::Result<void> {
    auth_server_command_registry().mount_events(app);
    auto state = std::make_shared<AuthServerState>();
    state->options = options;
    // Handed over before the start is spawned, so commands can find the state while the server is
    // still coming up.
    app.manage(state);
    app.spawn([app, state] { auto_start(app, state); });
    log::info(kLibTarget, "[AuthServer] The auth-server plugin is ready");
    return {};
  };
  return shell::Plugin::create(std::move(spec));
}

}  // namespace quarvel::auth_server
