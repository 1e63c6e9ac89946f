/*
 * Keeps the system from sleeping on idle while a request is held. acquire() hands the request's
 * handle to the caller as an integer, and the caller gives it back to release() exactly once,
 * since release() closes it.
 */
#include "platform/power_request.h"

#include <windows.h>

namespace quarvel::platform {
namespace {

class WindowsPowerRequests final : public PowerRequests {
 public:
  std::expected<std::uintptr_t, PowerRequestFailure> acquire() override {
    // The reason text only has to live until PowerCreateRequest returns.
    wchar_t reason_text[] = L"Power Save Blocker";
    REASON_CONTEXT reason{};
    reason.Version = POWER_REQUEST_CONTEXT_VERSION;
    reason.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    reason.Reason.SimpleReasonString = reason_text;
    HANDLE request = PowerCreateRequest(&reason);
    if (request == nullptr || request == INVALID_HANDLE_VALUE)
      return std::unexpected(PowerRequestFailure::create);
    // Creating a request has no effect by itself; this call makes it count. The display may still
    // turn off.
    if (!PowerSetRequest(request, PowerRequestSystemRequired)) {
      // A request that was never set is not kept.
      CloseHandle(request);
      return std::unexpected(PowerRequestFailure::set);
    }
    return reinterpret_cast<std::uintptr_t>(request);
  }

  bool release(std::uintptr_t handle) override {
    HANDLE request = reinterpret_cast<HANDLE>(handle);
    // The result is kept across the close, which happens even when clearing fails.
    const bool cleared = PowerClearRequest(request, PowerRequestSystemRequired) != 0;
    CloseHandle(request);
    return cleared;
  }
};

}  // namespace

PowerRequests& native_power_requests() {
  static WindowsPowerRequests requests;
  return requests;
}

}  // namespace quarvel::platform
