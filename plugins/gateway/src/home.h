#pragma once

// Brings the `.quarvel` home up to date with the installed release on every start, since an
// update replaces the resources but never touches the home. Only what differs is copied, and a
// user's own files there are never removed.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "plugins/gateway/src/paths.h"

namespace quarvel::gateway {

[[nodiscard]] GatewayResult<HomeLayout> prepare_home(const GatewayFolders& folders);

// Copies into `target` every file of `source` that is missing there or differs; never removes
// anything. Entries named ".DS_Store" or ".keep" are skipped. Answers the number copied.
[[nodiscard]] GatewayResult<std::uint64_t> sync_folder(const fs::path& source,
                                                       const fs::path& target);

// Whether `target` is missing or its bytes differ from `source`.
[[nodiscard]] GatewayResult<bool> needs_copy(const fs::path& source, const fs::path& target);

// Removes the presets earlier releases shipped; answers the number removed.
[[nodiscard]] GatewayResult<std::uint64_t> remove_retired_presets(const fs::path& home);

// How the deployment learnt whether the binary in `bin` was current.
enum class PellisorCheck {
  copied,    // it was missing or differed, and the shipped one replaced it
  compared,  // its bytes were read and found equal to the shipped ones
  recorded,  // both files were untouched since they were last found equal
};

// In the application's data folder: what both binaries looked like when they were last found
// equal, so that a start that finds them so again need not read them.
inline constexpr const char* kPellisorRecordName = "pellisor-deployed.txt";

// A browser may start the host at any moment, so the old binary stays in place until the new
// one is complete, and comes back if putting the new one in fails. `now` decides whether the
// files have been left alone long enough for their record to be trusted.
[[nodiscard]] GatewayResult<PellisorCheck> deploy_pellisor(
    const GatewayFolders& folders, const fs::path& bin,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quarvel::gateway
