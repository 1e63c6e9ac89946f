#pragma once

// The opener plugin: opens URLs and paths that lie inside the scopes its commands were
// admitted with, through the desktop's opener.

#include <memory>

#include "platform/opener.h"
#include "shell/plugin.h"

namespace quarvel::shell::plugins {

// The opener over another desktop opener than the native one.
Result<Plugin> opener(std::shared_ptr<const platform::Opener> desktop);

}  // namespace quarvel::shell::plugins
