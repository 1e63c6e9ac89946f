#pragma once

// Chooses the backend at start: a desktop backend when one is built and a display is there,
// otherwise the headless one.

#include <memory>

#include "shell/backend.h"

namespace quarvel::shell {

std::unique_ptr<Backend> create_default_backend();

}  // namespace quarvel::shell
