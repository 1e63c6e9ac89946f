#pragma once

#include <nlohmann/json.hpp>

#include "pellisor/src/context.h"

namespace quarvel::pellisor {

// Turns one incoming message into its one response object; never fails.
nlohmann::json handle_message(const nlohmann::json& message, const HostContext& ctx);

}  // namespace quarvel::pellisor
