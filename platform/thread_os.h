#pragma once

// What each system supplies to platform/thread.cpp.

#include <string>

namespace quarvel::platform::detail {

// Gives the calling thread the name the system's tools show, cut to the system's limit.
void name_current_thread(const std::string& name);

}  // namespace quarvel::platform::detail
