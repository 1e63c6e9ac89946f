#pragma once

// The workspace override: `workspace.json` in the application's data folder names a folder
// that replaces the home's own `workspace` folder.

#include <filesystem>
#include <optional>

#include "plugins/gateway/src/paths.h"

namespace quarvel::gateway {

// The path of `workspace.json`; creates the data folder when it is missing.
GatewayResult<fs::path> workspace_config_path(const GatewayFolders& folders);

// None when no override is stored (no file, a file that does not parse, a blank folder).
GatewayResult<std::optional<fs::path>> read_workspace_override(const GatewayFolders& folders);

}  // namespace quarvel::gateway
