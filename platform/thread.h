#pragma once

// Detached threads with a name the system's tools show.

#include <expected>
#include <functional>
#include <string>

namespace quarvel::platform {

// Starts `body` on a new detached thread named `name`. Where the system limits the length of
// thread names (15 bytes on Linux) the name is cut to fit. The error is the system's text.
std::expected<void, std::string> spawn_named_thread(std::string name,
                                                    std::move_only_function<void()> body);

}  // namespace quarvel::platform
