#pragma once

// The supervisor: once a tick it looks at the wanted agent and restarts it through the start
// sequence when it has gone, at most ten times in a row.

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
