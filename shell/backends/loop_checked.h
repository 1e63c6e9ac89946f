#pragma once

// Debug and test builds put this in front of the backend the application is built with: every
// backend call must come from the event loop's thread (the thread that last turned the loop),
// and one that does not ends the program with the call's name. The toolkit is not thread-safe,
// so such a call is a fault wherever it happens, even when a test does not notice.
// Release builds compile none of it (CMake option QUARVEL_CHECK_LOOP_THREAD).
//
// Exempt are the calls the interface allows from any thread: wake(), and name() and
// app_origin(), which answer facts fixed when the backend was made. So is every call once the
// loop has closed for good: the clean-up that follows (the plugins' drop hooks) runs on the
// thread that ends the application, and no loop is left to hand it to.

#include <memory>

#include "shell/backend.h"

namespace quarvel::shell::detail {

struct AppCore;

// `core` owns the backend returned, so it outlives it.
[[nodiscard]] std::unique_ptr<Backend> check_loop_thread(std::unique_ptr<Backend> backend,
                                                         AppCore& core);

}  // namespace quarvel::shell::detail
