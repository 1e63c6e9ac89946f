#include <array>
#include <string_view>

#include "plugins/gateway/src/gateway.h"
#include "plugins/gateway/src/manager.h"

namespace quarvel::gateway {

namespace {

using Operation = void (*)(const std::shared_ptr<GatewayManager>&, shell::Invoke&);

void get_gateway_info(const std::shared_ptr<GatewayManager>& manager, shell::Invoke& invoke) {
  invoke.resolve(snapshot(*manager).to_json());
}

void gateway_start(const std::shared_ptr<GatewayManager>& manager, shell::Invoke& invoke) {
  if (auto started = start(*manager); !started) {
    invoke.reject(started.error().to_string());
    return;
  }
  invoke.resolve(nullptr);
}

void gateway_stop(const std::shared_ptr<GatewayManager>& manager, shell::Invoke& invoke) {
  stop(*manager);
  invoke.resolve(nullptr);
}

void not_yet_available(const std::shared_ptr<GatewayManager>&, shell::Invoke& invoke) {
  invoke.reject("Command " + invoke.command() + " is not available in this build");
}

constexpr std::array<std::pair<std::string_view, Operation>, 6> kCommands = {{
    {"get_gateway_info", get_gateway_info},
    {"gateway_start", gateway_start},
    {"gateway_stop", gateway_stop},
    {"gateway_restart", not_yet_available},
    {"workspace_apply_directory", not_yet_available},
    {"workspace_clear_override", not_yet_available},
}};

}  // namespace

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

}  // namespace quarvel::gateway
