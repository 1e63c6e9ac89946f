#pragma once

// What each system supplies to platform/thread.cpp.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace quarvel::platform::detail {

// Gives the calling thread the name the system's tools show, cut to the system's limit.
void name_current_thread(const std::string& name);

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end; the error
// is the system's text when the thread cannot be started.
[[nodiscard]] std::expected<void, std::string> run_and_join(std::size_t stack_bytes,
                                                            std::move_only_function<void()>& body);

}  // namespace quarvel::platform::detail
