#pragma once

// Chooses the backend at start: the headless one when no display is configured, else the
// desktop backend when one is built. A display that is configured but cannot be opened is an
// error.

#include <memory>

#include "shell/app.h"
#include "shell/backend.h"

namespace quarvel::shell {

[[nodiscard]] Result<std::unique_ptr<Backend>> create_default_backend();

}  // namespace quarvel::shell
