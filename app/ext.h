#pragma once

// Preparation of the local AI, started as a task by the set-up hook.

#include "shell/app.h"

namespace quarvel::app {

// Nothing to prepare in this build: reports success at once.
[[nodiscard]] shell::Result<void> setup_local_ai(const shell::AppHandle& app);

}  // namespace quarvel::app
