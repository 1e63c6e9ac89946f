#pragma once

// Commands the front end calls by bare name. They bypass the plugin tables, so this handler is
// the only gate they have. Quick ones answer on the spot; the ones that wait for a window go to
// the runtime so the loop that delivers page messages is never held up.

#include "shell/ipc.h"

namespace quarvel::app {

// False hands the invocation back untouched, so the shell's "not found" answer stays the one
// place that wording lives.
bool app_invoke_handler(shell::Invoke& invoke);

}  // namespace quarvel::app
