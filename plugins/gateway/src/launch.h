#pragma once

// Starting the agent runtime: the bundled executable in its own folder, the runtimes first on
// PATH, the agent's variables on top of our own environment, output piped to the readers.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "plugins/gateway/src/manager.h"

namespace quarvel::gateway {

[[nodiscard]] std::expected<void, GatewayError> launch_agent(GatewayManager& manager,
                                                             std::uint16_t port);

// PATH with each runtime's folder put in front unless an entry equals it byte for byte.
std::string prepend_runtime_folders(std::string path,
                                    const std::vector<std::pair<std::string, fs::path>>& runtimes,
                                    char separator);

}  // namespace quarvel::gateway
