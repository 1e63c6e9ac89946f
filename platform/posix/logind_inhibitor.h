#pragma once

// The login manager's sleep inhibitor over D-Bus, on a bus given by its address so that tests
// can point it at a private bus.

#include <chrono>
#include <memory>
#include <string>

#include "platform/power_request.h"

namespace quarvel::platform::posix {

struct LogindOptions {
  std::string bus_address;  // a D-Bus address ("unix:path=...")
  std::string who;          // shown in the login manager's list of inhibitors
  std::string why;
  std::chrono::milliseconds call_timeout{5000};
};

std::unique_ptr<PowerRequests> logind_power_requests(LogindOptions options);

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
std::string system_bus_address();

}  // namespace quarvel::platform::posix
