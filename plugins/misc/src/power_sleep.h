#pragma once

// Keep-awake: set_prevent_system_sleep takes or gives back the one system-required power
// request held in the plugin's keep-awake slot.

#include <expected>
#include <memory>
#include <string>

#include "platform/power_request.h"
#include "plugins/misc/src/lib.h"

namespace quarvel::misc {

// Clears a request already held, then, when enabled, makes a fresh one. The slot's lock is held
// throughout, so calls never overlap and the slot never holds two requests.
[[nodiscard]] std::expected<void, std::string> set_prevent_system_sleep(
    PowerSleepState& slot, bool enabled, const std::shared_ptr<platform::PowerRequests>& requests);

}  // namespace quarvel::misc
