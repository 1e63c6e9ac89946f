/*
 * Connects the gateway commands of the front end to the lifecycle and workspace functions. An
 * invoke is matched by name against a static table, the manager is fetched from the application
 * state, and the matching operation runs on a spawned task that resolves or rejects the invoke.
 * The same table feeds the typed descriptions. Restart and both workspace operations hold the
 * manager's lifecycle mutex while they work, so none of them can interleave with another.
 */
#include <string_view>
#include <vector>

#include "plugins/gateway/src/gateway.h"
#include "plugins/gateway/src/manager.h"
#include "plugins/gateway/src/workspace.h"
#include "shell/args.h"

namespace quarvel::gateway {

namespace {

using Operation = void (*)(const std::shared_ptr<GatewayManager>&, shell::Invoke&);

// Success is sent as null, matching the "null" result type in the table. A failure is sent as
// display text only, so the error kind reaches the front end at most as a prefix such as "File
// error: ".
void answer(shell::Invoke& invoke, const std::expected<void, GatewayError>& result) {
  if (result) {
    invoke.resolve(nullptr);
  } else {
    invoke.reject(result.error().to_string());
  }
}

void get_gateway_info(const std::shared_ptr<GatewayManager>& manager, shell::Invoke& invoke) {
  invoke.resolve(snapshot(*manager).to_json());
}

void gateway_start(const std::shared_ptr<GatewayManager>& manager, shell::Invoke& invoke) {
  answer(invoke, start(*manager));
}

void gateway_stop(const std::shared_ptr<GatewayManager>& manager, shell::Invoke& invoke) {
  stop(*manager);
  invoke.resolve(nullptr);
}

void gateway_restart(const std::shared_ptr<GatewayManager>& manager, shell::Invoke& invoke) {
  answer(invoke, restart(*manager));
}

void workspace_apply(const std::shared_ptr<GatewayManager>& manager, shell::Invoke& invoke) {
  auto directory = shell::args::get<std::string>(invoke, "directory");
  // A bad argument is answered before the mutex is taken, so such a call does not wait for a
  // restart in progress.
  if (!directory) {
    invoke.reject(directory.error());
    return;
  }
  std::lock_guard lock(manager->lifecycle);
  auto applied = apply_workspace_directory(manager->folders, *directory);
  if (!applied) {
    invoke.reject(applied.error().to_string());
    return;
  }
  // The keys set here have to match the fields of WorkspaceApplyResult in command_descriptions();
  // nothing checks the two against each other.
  shell::Json out = shell::Json::object();
  out["workspaceDir"] = applied->workspace_dir;
  out["copiedFiles"] = applied->copied_files;
  invoke.resolve(std::move(out));
}

void workspace_clear(const std::shared_ptr<GatewayManager>& manager, shell::Invoke& invoke) {
  std::lock_guard lock(manager->lifecycle);
  auto cleared = clear_workspace_override(manager->folders);
  if (!cleared) {
    invoke.reject(cleared.error().to_string());
    return;
  }
  shell::Json out = shell::Json::object();
  out["workspaceDir"] = cleared->workspace_dir;
  invoke.resolve(std::move(out));
}

shell::TypedCommand command(const char* name, std::vector<shell::TypedArgument> arguments,
                            const char* result, const char* documentation = "") {
  return shell::TypedCommand{.name = name,
                             .arguments = std::move(arguments),
                             .result_type = result,
                             .documentation = documentation};
}

// The operation is a plain function pointer, so a spawned task can copy it without referring back
// to the table.
struct Route {
  shell::TypedCommand description;
  Operation operation;
};

// The one list of commands: the handler and the typed description both come from it.
const std::vector<Route>& routes() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid for callers on any thread.
  static const std::vector<Route> table = {
      {command("get_gateway_info", {}, "GatewayInfo",
               " 获取 Gateway 当前状态快照（不执行健康检查，立即返回）。"),
       get_gateway_info},
      {command("gateway_start", {}, "null"), gateway_start},
      {command("gateway_stop", {}, "null"), gateway_stop},
      {command("gateway_restart", {}, "null"), gateway_restart},
      {command("workspace_apply_directory", {{"directory", "string"}}, "WorkspaceApplyResult"),
       workspace_apply},
      {command("workspace_clear_override", {}, "WorkspaceClearResult"), workspace_clear},
  };
  return table;
}

}  // namespace

std::expected<void, GatewayError> restart(GatewayManager& manager) {
  // Marking the gateway as wanted makes a restart of a stopped gateway act as a start.
  manager.wanted.store(true);
  reset_restart_attempts(manager);
  std::lock_guard lock(manager.lifecycle);
  GW_INFO(kManagerTarget, "Restarting agent");
  // Read before the stop, because the wait below concerns the port the old agent was using, while
  // the start may store a different one.
  const std::uint16_t port = manager.read_port();
  stop_locked(manager);
  // If the old port is not released, nothing is started. The wish to run is withdrawn, and the
  // message is stored before the status changes, so it is already there once the status reads
  // error.
  if (auto released = wait_for_port_release(manager, port); !released) {
    manager.wanted.store(false);
    manager.write_error(released.error().to_string());
    set_status(manager, GatewayStatus::error);
    return released;
  }
  return start_locked(manager);
}

// Returns whether the name belongs to this plugin, not whether the command worked: a missing
// manager is rejected and still gives true. On false the invoke has not been answered.
bool gateway_invoke_handler(shell::Invoke& invoke) {
  for (const auto& [description, operation] : routes()) {
    if (invoke.command() != description.name) continue;
    auto manager = invoke.app().try_state<GatewayManager>();
    if (!manager) {
      invoke.reject(std::string("state not managed for field `manager` on command `") +
                    invoke.command() + "`");
      return true;
    }
    // The task takes its own copies of the manager pointer and the invoke, since it may still be
    // running after this handler has returned.
    invoke.app().spawn([manager, invoke, operation]() mutable { operation(manager, invoke); });
    return true;
  }
  return false;
}

// The commands are copied from the routes in table order, but the types are written out by hand. A
// key renamed in a handler's JSON has to be renamed here as well.
shell::TypedRegistry command_descriptions() {
  using shell::TypedType;
  auto structure = [](const char* name, std::vector<shell::TypedField> fields,
                      const char* doc = "") {
    return TypedType{.name = name, .fields = std::move(fields), .documentation = doc};
  };
  std::vector<shell::TypedCommand> commands;
  for (const auto& route : routes()) commands.push_back(route.description);
  return shell::TypedRegistry{
      .plugin = kPluginName,
      .commands = std::move(commands),
      .types =
          {
              structure("GatewayInfo",
                        {{"status", "GatewayStatus"},
                         {"port", "u16"},
                         {"pid", "u32 | null"},
                         {"token", "string"},
                         {"uptime_secs", "u64 | null"},
                         {"home_dir", "string"},
                         {"skills_dir", "string"},
                         {"workspace_dir", "string"},
                         {"error", "string | null"}},
                        " 统一的 Gateway 信息结构，包含运行状态、连接参数、路径配置"),
              TypedType{.name = "GatewayStatus",
                        .kind = TypedType::Kind::enumeration,
                        .fields = {{"stopped"}, {"starting"}, {"running"}, {"error"}}},
              structure("WorkspaceApplyResult",
                        {{"workspaceDir", "string"}, {"copiedFiles", "u64"}}),
              structure("WorkspaceClearResult", {{"workspaceDir", "string"}}),
          },
  };
}

}  // namespace quarvel::gateway
