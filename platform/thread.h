#pragma once

// Detached threads with a name the system's tools show.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace quarvel::platform {

// Starts `body` on a new detached thread named `name`. Where the system limits the length of
// thread names (15 bytes on Linux) the name is cut to fit. The error is the system's text.
[[nodiscard]] std::expected<void, std::string> spawn_named_thread(
    std::string name, std::move_only_function<void()> body);
// The same, throwing std::system_error as std::thread does when the thread cannot start. Every
// detached thread of the program starts through one of the two: on Windows a std::thread
// detached by hand can keep the next thread from running (platform/thread.cpp).
void start_detached_thread(std::string name, std::move_only_function<void()> body);

// Runs `body` on a new thread named `name` with a stack of `stack_bytes` and waits for it to
// end: for work that needs more stack than the calling thread has. The error is the system's
// text when the thread cannot be started.
[[nodiscard]] std::expected<void, std::string> run_on_thread(std::string name,
                                                             std::size_t stack_bytes,
                                                             std::move_only_function<void()> body);

}  // namespace quarvel::platform
