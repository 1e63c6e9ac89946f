#pragma once

// What the program looks up in the desktop backend's loadable module. The module is loaded
// only when a display is named, so a run without one never maps the toolkit's libraries.

#include <filesystem>
#include <string_view>

#include "shell/json.h"

namespace quarvel::shell {

class Backend;

// The module's name (its file is the system's form of it, see platform/shared_module.h; the
// build names the file the same way) and its entry.
inline constexpr const char* kGtkModuleName = "quarvel_gtk";
inline constexpr const char* kGtkModuleEntry = "quarvel_gtk_backend_create";

// The entry's type: the backend, or null when no display can be opened. The caller owns it.
using GtkModuleEntry = Backend* (*)();

// The version the module was built as. The module calls into the program that loads it, so a
// module of another version (left beside a program that an update replaced alone) is refused
// before its entry runs.
inline constexpr const char* kGtkModuleVersion = "quarvel_gtk_module_version";
using GtkModuleVersion = const char* (*)();

// The entry of the module at `place`, when the module was built as `version`; otherwise why not.
[[nodiscard]] Result<GtkModuleEntry> load_desktop_module_at(const std::filesystem::path& place,
                                                            std::string_view version);

}  // namespace quarvel::shell
