/*
 * Replaces the power request in the slot: the old one is taken out and cleared before a new one is
 * acquired. If acquiring fails, the slot stays empty and the caller gets the error text.
 */
#include "plugins/misc/src/power_sleep.h"

#include <mutex>
#include <utility>

#include "log/log.h"

namespace quarvel::misc {

namespace {

constexpr std::string_view kPowerSleepTarget = "quarvel_misc::power_sleep";
// The request type as the system names it: system required.
constexpr std::string_view kRequestType = "POWER_REQUEST_TYPE(1)";

}  // namespace

std::expected<void, std::string> set_prevent_system_sleep(
    PowerSleepState& slot, bool enabled, const std::shared_ptr<platform::PowerRequests>& requests) {
  std::lock_guard lock(slot.mutex);
  // The old request goes whatever follows.
  if (auto held = std::exchange(slot.held, std::nullopt); held && held->clear && !held->clear()) {
    // A failed clear is only logged; the call goes on and can still succeed.
    log::warn(kPowerSleepTarget, "clear_previous_power_sleep_block_failed",
              {log::str("error", "Could not clear power save mode for option " +
                                     std::string(kRequestType))});
  }
  if (!enabled) return {};
  auto handle = requests->acquire();
  if (!handle) {
    std::string text =
        handle.error() == platform::PowerRequestFailure::create
            ? std::string("Could not create a PowerRequest")
            : "Could not prevent power save mode for option " + std::string(kRequestType);
    log::error(kPowerSleepTarget, "nosleep_start_prevent_user_idle_system_sleep_failed",
               {log::str("error", text)});
    return std::unexpected(std::move(text));
  }
  // The function keeps its own share of the requests object and a copy of the handle, so it still
  // works at exit, long after this call's locals are gone.
  slot.held = PowerRequest{*handle, [requests, h = *handle] { return requests->release(h); }};
  return {};
}

}  // namespace quarvel::misc
