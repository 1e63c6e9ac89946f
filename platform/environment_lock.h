#pragma once

// The lock shared by the per-OS environment implementations.

#include <mutex>

namespace quarvel::platform::detail {

std::mutex& environment_mutex();

}  // namespace quarvel::platform::detail
