/*
 * Launches the agent as a child process and hands it to the shared manager. The executable is
 * found first, then the environment is built in layers: a snapshot of our own, PATH with the
 * runtime folders in front, and the agent's variables last, so that they win over inherited ones.
 * Only then is an earlier child ended and the new one spawned. Its output pipes go to the readers
 * before the handle moves into the manager, whose `child_mutex` guards it.
 */
#include "plugins/gateway/src/launch.h"

#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "common/utf8.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "plugins/gateway/src/log_lines.h"
#include "plugins/gateway/src/process.h"
#include "plugins/misc/src/cipher.h"
#include "plugins/misc/src/system_info.h"
#include "quarvel/build_settings.h"

#ifndef QUARVEL_GATEWAY_APP_COMMIT
#define QUARVEL_GATEWAY_APP_COMMIT "000000000000"
#endif

namespace quarvel::gateway {

namespace {

// A folder as text for the agent: empty when the path is not valid Unicode.
std::string strict_text(const fs::path& path) {
  const std::string text = path.string();
  return common::is_valid_utf8(text) ? text : std::string();
}

std::vector<std::pair<std::string, std::string>> agent_variables(
    GatewayManager& manager, const std::vector<std::pair<std::string, fs::path>>& runtimes) {
  std::vector<std::pair<std::string, std::string>> entries;
  // The agent gets its port and the rest whatever happens to the folders: without them it
  // cannot start at all. A layout that cannot be had leaves out only the folder variables.
  auto layout = effective_home_layout(manager.folders);
  if (!layout) {
    GW_WARN(kManagerTarget, "Failed to resolve the gateway runtime paths: {}",
            layout.error().to_string());
    // If this second try fails too, neither folder variable is set here, and the agent sees only
    // what our own environment may hold under those names.
    layout = home_layout(manager.folders);
  }
  // The agent's port comes from the manager; the `port` given to launch_agent is only logged. A
  // changed port must therefore be written to the manager before the launch.
  const std::uint16_t port = manager.read_port();
  const std::string origin = build::kServiceOrigin;
  std::string version = build::kVersion;
  // The build's version stands in when the application is already gone.
  if (auto app = manager.app()) version = app->config().package.version;

  if (layout) {
    entries.emplace_back("QUARVEL_HOME", strict_text(layout->home));
    entries.emplace_back("QUARVEL_WORKSPACE_DIR", strict_text(layout->workspace));
  }
  entries.emplace_back("QUARVEL_WS_PORT", std::to_string(port));
  entries.emplace_back("QUARVEL_HTTP_ENDPOINT", origin);
  entries.emplace_back("QUARVELNET_API_BASE_URL", origin + "/api/v1");
  entries.emplace_back("QUARVEL_APP_VERSION", version);
  entries.emplace_back("QUARVEL_APP_COMMIT", QUARVEL_GATEWAY_APP_COMMIT);
  entries.emplace_back("QUARVEL_OS_VERSION", misc::collect_system_info().os_version);
  entries.emplace_back("PYTHONIOENCODING", "utf-8");
  entries.emplace_back("PYTHONUTF8", "1");
  if (auto data = manager.folders.app_data_dir())
    entries.emplace_back("QUARVEL_AUTH_FILE", lossy_text(*data / "auth.json"));

  // Keys in ascending byte order, as the agent expects the map.
  nlohmann::json map = nlohmann::json::object();
  // A runtime named "node" is stored under "node_path". The JSON object sorts its keys itself, so
  // the order of `runtimes` does not matter.
  for (const auto& [name, path] : runtimes) map[name + "_path"] = lossy_text(path);
  auto sealed = misc::encrypt_text(common::json_text(map), std::nullopt);
  if (sealed) {
    entries.emplace_back("QUARVEL_RUNTIME", *sealed);
  } else {
    // A failed encryption costs the agent this one variable; the launch goes on.
    GW_WARN(kManagerTarget, "Failed to encrypt QUARVEL_RUNTIME: {}", sealed.error().to_string());
  }
  return entries;
}

// An earlier child of ours that still runs is ended before a new one starts, so no agent is
// ever left behind without a handle.
void end_earlier_child(GatewayManager& manager) {
  std::optional<std::uint32_t> running;
  {
    // Only the id is taken under the lock. Ending the process happens after its release, because
    // snapshot() needs the same mutex and a status query would otherwise wait.
    std::lock_guard lock(manager.child_mutex);
    if (manager.child) {
      auto status = manager.child->try_wait();
      // The inner value is empty while the process still runs. A failed query counts as not
      // running, so nothing is ended then.
      if (status && !*status) running = manager.child->id();
    }
  }
  if (!running) return;
  GW_WARN(kProcessTarget, "Ending the earlier agent process before launching a new one: pid={}",
          *running);
  terminate_process_tree(manager, *running, "relaunch", true);
}

}  // namespace

std::string prepend_runtime_folders(std::string path,
                                    const std::vector<std::pair<std::string, fs::path>>& runtimes,
                                    char separator) {
  // Each new folder goes to the very front, so the last runtime in the list is searched first:
  // "/usr/bin" with /a/node and then /b/uv becomes "/b:/a:/usr/bin". Two runtimes in one folder
  // add it once.
  for (const auto& [name, exe] : runtimes) {
    if (!exe.has_parent_path()) continue;
    const std::string folder = exe.parent_path().string();
    // launch_agent passes in a PATH that is valid UTF-8 or empty, and skipping such folders keeps
    // the result valid.
    if (!common::is_valid_utf8(folder)) continue;
    bool present = false;
    std::size_t start = 0;
    for (;;) {
      // At the last entry `end` is npos, and `end - start` is then larger than what remains, which
      // substr cuts to the end of the string. In "/a:/b" the second round starts at 3 and compares
      // "/b".
      const auto end = path.find(separator, start);
      if (std::string_view(path).substr(start, end - start) == folder) {
        // A folder already listed keeps its place, even if it is the last one.
        present = true;
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // An unset PATH gets no separator after the folder: an empty entry would put the
    // current folder on the search path.
    if (!present) path.insert(0, path.empty() ? folder : folder + separator);
  }
  return path;
}

std::expected<void, GatewayError> launch_agent(GatewayManager& manager, std::uint16_t port) {
  auto exe = find_bundled_binary(manager.folders, "agent", "quarvel-agent");
  if (!exe) return std::unexpected(exe.error());
  if (!exe->has_parent_path())
    return std::unexpected(GatewayError::path("Agent binary has no parent directory"));
  const fs::path cwd = exe->parent_path();
  std::error_code ec;
  // Both checks serve the log line only; a missing file does not stop the launch here but shows up
  // as a failed spawn.
  const bool agent_exists = fs::exists(*exe, ec);
  const bool cwd_exists = fs::exists(cwd, ec);
  GW_INFO(kManagerTarget, "Resolved agent launch paths: agent_exists={}, cwd_exists={}",
          yes_no(agent_exists), yes_no(cwd_exists));

  platform::ProcessSpec spec;
  spec.program = *exe;
  spec.working_dir = cwd;
  spec.pipe_output = true;
  spec.environment = platform::environment_snapshot();

  // Stays empty when PATH is unset or not valid UTF-8; the agent's PATH then holds nothing but the
  // runtime folders.
  std::string path_value;
  if (auto value = platform::find_variable(spec.environment, "PATH");
      value && common::is_valid_utf8(*value))
    path_value = std::move(*value);
  const auto runtimes = find_runtime_binaries(manager.folders, {"node", "uv", "python"});
  platform::set_variable(
      spec.environment, "PATH",
      prepend_runtime_folders(std::move(path_value), runtimes, platform::path_list_separator()));

  const auto entries = agent_variables(manager, runtimes);
  // Only the names are collected for the log, never the values.
  std::string keys;
  for (const auto& [name, value] : entries) {
    platform::set_variable(spec.environment, name, value);
    if (!keys.empty()) keys += ", ";
    keys += name;
  }
  if (!entries.empty())
    GW_INFO(kManagerTarget, "Injected agent environment variables: count={}, keys=[{}]",
            entries.size(), keys);

  const std::string cwd_name = cwd.has_filename() ? lossy_text(cwd.filename()) : "unknown";
  GW_INFO(kProcessTarget, "Spawning agent process: port={}, cwd_name={}", port, cwd_name);

  // This comes after the binary has been found, so a missing binary leaves the earlier agent
  // running. A failed spawn below does not bring it back.
  end_earlier_child(manager);
  auto child = platform::ChildProcess::spawn(spec);
  if (!child) {
    GW_ERROR(kProcessTarget, "Failed to spawn agent process: {}", "Can't start Agent");
    return std::unexpected(GatewayError::agent("Can't start Agent"));
  }
  const auto pid = child->id();
  GW_INFO(kProcessTarget, "Agent process spawned: pid={}", opt(pid));
  // The pipes have to be drained, since a process blocks on writing once its pipe is full.
  if (auto out = child->take_stdout()) start_output_reader(std::move(*out), true);
  if (auto err = child->take_stderr()) start_output_reader(std::move(*err), false);
  // 0 stands for no tracked process, which is how snapshot() reads it.
  manager.tracked_pid.exchange(pid.value_or(0));
  std::optional<platform::ChildProcess> previous;
  {
    std::lock_guard lock(manager.child_mutex);
    previous = std::move(manager.child);
    manager.child = std::move(*child);
  }
  // Dropped outside the lock; dropping never ends the process, and it is reaped in the
  // background.
  previous.reset();
  // Success means that the process was spawned, not that it already answers on its port.
  return {};
}

}  // namespace quarvel::gateway
