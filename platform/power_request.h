#pragma once

// System-required power requests: while one is held the system does not fall asleep because
// the user is idle. On Windows this is a power request; on Linux a sleep inhibitor of the
// login manager, whose file descriptor is the request.

#include <cstdint>
#include <expected>

namespace quarvel::platform {

enum class PowerRequestFailure {
  create,  // the request object (on Linux: the bus connection) could not be made
  set,     // the system refused to set it
};

class PowerRequests {
 public:
  virtual ~PowerRequests() = default;
  // Makes and sets one request; the handle names it until it is released.
  [[nodiscard]] virtual std::expected<std::uintptr_t, PowerRequestFailure> acquire() = 0;
  // Clears the request and frees its handle; false when the system reported a failure.
  virtual bool release(std::uintptr_t handle) = 0;
};

// The system's power requests, shared by the process.
PowerRequests& native_power_requests();

}  // namespace quarvel::platform
