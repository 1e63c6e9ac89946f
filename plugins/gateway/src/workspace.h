#pragma once

// The workspace override: `workspace.json` in the application's data folder names a folder
// that replaces the home's own `workspace` folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/gateway/src/paths.h"

namespace quarvel::gateway {

// The path of `workspace.json`; creates the data folder when it is missing.
[[nodiscard]] GatewayResult<fs::path> workspace_config_path(const GatewayFolders& folders);

// None when no override is stored (no file, a file that cannot be read or does not parse, a
// blank folder). Creates nothing.
[[nodiscard]] GatewayResult<std::optional<fs::path>> read_workspace_override(
    const GatewayFolders& folders);

// Stores `folder` as the override: "{", the member line and "}", written atomically.
[[nodiscard]] GatewayResult<void> write_workspace_override(const GatewayFolders& folders,
                                                           const fs::path& folder);
std::string workspace_file_text(const fs::path& folder);

struct WorkspaceApplyResult {
  std::string workspace_dir;
  std::uint64_t copied_files = 0;
};

struct WorkspaceClearResult {
  std::string workspace_dir;
};

// Every refusal is decided before anything is created or copied, so a refused folder leaves
// the disk as it was. A folder inside the current workspace or around it is refused because
// copying one into the other would never end or would copy the target into itself.
[[nodiscard]] GatewayResult<WorkspaceApplyResult> apply_workspace_directory(
    const GatewayFolders& folders, std::string_view directory);
// Forgets the override; the home's own workspace folder applies again. Copies nothing back.
[[nodiscard]] GatewayResult<WorkspaceClearResult> clear_workspace_override(
    const GatewayFolders& folders);

// Copies a folder tree into another, over files of the same name, skipping links (one warning
// each); answers the number of files copied.
[[nodiscard]] GatewayResult<std::uint64_t> copy_workspace_tree(const fs::path& source,
                                                               const fs::path& target);

}  // namespace quarvel::gateway
