#include "app/commands.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/frontend_log.h"
#include "app/module_windows.h"
#include "shell/app.h"
#include "shell/args.h"

namespace quarvel::app {

namespace {

// The socket raw log is switched off in this system: nothing is ever written, but the append
// commands still insist on well-formed arguments so a front end that sends them wrong learns it.
constexpr std::string_view kSocketRawLogDisabled = "SOCKET_RAW_LOG_DISABLED";

void spawn_command(shell::Invoke& invoke, void (*body)(const shell::Invoke&)) {
  auto app = invoke.app();
  app.spawn([invoke = std::move(invoke), body]() {
    try {
      body(invoke);
    } catch (const std::exception& e) {
      invoke.reject(std::string("command ") + invoke.command() + " failed: " + e.what());
    } catch (...) {
      invoke.reject(std::string("command ") + invoke.command() + " failed");
    }
  });
}

}  // namespace

bool app_invoke_handler(shell::Invoke& invoke) {
  const std::string& name = invoke.command();

  if (name == "frontend_log") {
    auto request = shell::args::get<FrontendLogRequest>(invoke, "req");
    if (!request) {
      invoke.reject(request.error());
      return true;
    }
    frontend_log(*request);
    invoke.resolve(nullptr);
    return true;
  }
  if (name == "socket_raw_log_append") {
    auto line = shell::args::get<std::string>(invoke, "line");
    if (!line) {
      invoke.reject(line.error());
      return true;
    }
    invoke.resolve(nullptr);
    return true;
  }
  if (name == "socket_raw_log_append_batch") {
    auto lines = shell::args::get<std::vector<std::string>>(invoke, "lines");
    if (!lines) {
      invoke.reject(lines.error());
      return true;
    }
    invoke.resolve(nullptr);
    return true;
  }
  if (name == "socket_raw_log_is_enabled") {
    invoke.resolve(false);
    return true;
  }
  if (name == "socket_raw_log_reveal_current_file") {
    invoke.reject(kSocketRawLogDisabled);
    return true;
  }

  // Window operations are carried out on the event loop; a task waits for them there, so
  // these commands never hold up the thread that delivers front-end messages.
  if (name == "prismark_open_module_window") {
    spawn_command(invoke, prismark_open_module_window);
    return true;
  }
  if (name == "prismark_close_module_window") {
    spawn_command(invoke, prismark_close_module_window);
    return true;
  }
  if (name == "prismark_browser_get_user_agent") {
    spawn_command(invoke, prismark_browser_get_user_agent);
    return true;
  }
  return false;
}

}  // namespace quarvel::app
