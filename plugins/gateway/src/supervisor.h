#pragma once

// Keeps a wanted agent running. Restarts go through the ordinary start sequence so they get the
// same checks as the first start, and they stop after a few failures in a row: an agent that
// dies at once would otherwise be relaunched forever.

#include <chrono>

#include "plugins/gateway/src/manager.h"
#include "shell/app.h"

namespace quarvel::gateway {

// One look at the agent: skipped while a lifecycle operation holds the lock or the gateway is
// stopped. The caller checks that the agent is wanted.
void supervisor_tick(GatewayManager& manager);

// Ticks until the application has gone or its exit has begun.
void start_supervisor(const shell::AppHandle& app, std::chrono::milliseconds tick);

}  // namespace quarvel::gateway
