#pragma once

// Preparing the `.quarvel` home at every start: its folders, a mirror of the shipped
// configuration, no retired presets, and an up-to-date pellisor in `bin`.

#include <cstdint>
#include <filesystem>

#include "plugins/gateway/src/paths.h"

namespace quarvel::gateway {

GatewayResult<HomeLayout> prepare_home(const GatewayFolders& folders);

// Copies into `target` every file of `source` that is missing there or differs; never removes
// anything. Entries named ".DS_Store" or ".keep" are skipped. Answers the number copied.
GatewayResult<std::uint64_t> sync_folder(const fs::path& source, const fs::path& target);

// Whether `target` is missing or its bytes differ from `source`.
GatewayResult<bool> needs_copy(const fs::path& source, const fs::path& target);

// Removes the presets earlier releases shipped; answers the number removed.
GatewayResult<std::uint64_t> remove_retired_presets(const fs::path& home);

// Puts the shipped pellisor into `bin` through a temporary copy and a backup.
GatewayResult<void> deploy_pellisor(const GatewayFolders& folders, const fs::path& bin);

}  // namespace quarvel::gateway
