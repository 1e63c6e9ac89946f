#include <array>
#include <string_view>

#include "plugins/gateway/src/gateway.h"
#include "plugins/gateway/src/manager.h"
#include "plugins/gateway/src/workspace.h"
#include "shell/args.h"

namespace quarvel::gateway {

namespace {

using Operation = void (*)(const std::shared_ptr<GatewayManager>&, shell::Invoke&);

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

constexpr std::array<std::pair<std::string_view, Operation>, 6> kCommands = {{
    {"get_gateway_info", get_gateway_info},
    {"gateway_start", gateway_start},
    {"gateway_stop", gateway_stop},
    {"gateway_restart", gateway_restart},
    {"workspace_apply_directory", workspace_apply},
    {"workspace_clear_override", workspace_clear},
}};

}  // namespace

std::expected<void, GatewayError> restart(GatewayManager& manager) {
  manager.wanted.store(true);
  reset_restart_attempts(manager);
  std::lock_guard lock(manager.lifecycle);
  GW_INFO(kManagerTarget, "Restarting agent");
  const std::uint16_t port = manager.read_port();
  stop_locked(manager);
  if (auto released = wait_for_port_release(manager, port); !released) {
    manager.wanted.store(false);
    manager.write_error(released.error().to_string());
    set_status(manager, GatewayStatus::Error);
    return released;
  }
  return start_locked(manager);
}

bool gateway_invoke_handler(shell::Invoke& invoke) {
  for (const auto& [name, operation] : kCommands) {
    if (invoke.command() != name) continue;
    auto manager = invoke.app().try_state<GatewayManager>();
    if (!manager) {
      invoke.reject(std::string("state not managed for field `manager` on command `") +
                    invoke.command() + "`");
      return true;
    }
    invoke.app().spawn([manager, invoke, operation]() mutable { operation(manager, invoke); });
    return true;
  }
  return false;
}

shell::Json command_descriptions() {
  using shell::Json;
  auto command = [](const char* name, Json args, Json result, const char* doc) {
    return Json{{"name", name},
                {"args", std::move(args)},
                {"result", std::move(result)},
                {"error", "string"},
                {"doc", doc}};
  };
  Json out = Json::object();
  out["commands"] = Json::array({
      command("get_gateway_info", Json::array(), "GatewayInfo",
              " 获取 Gateway 当前状态快照（不执行健康检查，立即返回）。"),
      command("gateway_start", Json::array(), nullptr, ""),
      command("gateway_stop", Json::array(), nullptr, ""),
      command("gateway_restart", Json::array(), nullptr, ""),
      command("workspace_apply_directory", Json::array({Json{{"directory", "string"}}}),
              "WorkspaceApplyResult", ""),
      command("workspace_clear_override", Json::array(), "WorkspaceClearResult", ""),
  });
  out["types"] = Json{
      {"GatewayInfo",
       {{"doc", " 统一的 Gateway 信息结构，包含运行状态、连接参数、路径配置"},
        {"fields", Json::array({Json{{"status", "GatewayStatus"}}, Json{{"port", "u16"}},
                                Json{{"pid", "u32 | null"}}, Json{{"token", "string"}},
                                Json{{"uptime_secs", "u64 | null"}}, Json{{"home_dir", "string"}},
                                Json{{"skills_dir", "string"}}, Json{{"workspace_dir", "string"}},
                                Json{{"error", "string | null"}}})}}},
      {"GatewayStatus", Json::array({"stopped", "starting", "running", "error"})},
      {"WorkspaceApplyResult",
       {{"fields", Json::array({Json{{"workspaceDir", "string"}}, Json{{"copiedFiles", "u64"}}})}}},
      {"WorkspaceClearResult", {{"fields", Json::array({Json{{"workspaceDir", "string"}}})}}},
  };
  return out;
}

}  // namespace quarvel::gateway
