#pragma once

// What the program looks up in the desktop backend's loadable module. The module is loaded
// only when a display is named, so a run without one never maps the toolkit's libraries.

namespace quarvel::shell {

class Backend;

// The module's name (its file is the system's form of it, see platform/shared_module.h; the
// build names the file the same way) and its entry.
inline constexpr const char* kGtkModuleName = "quarvel_gtk";
inline constexpr const char* kGtkModuleEntry = "quarvel_gtk_backend_create";

// The entry's type: the backend, or null when no display can be opened. The caller owns it.
using GtkModuleEntry = Backend* (*)();

}  // namespace quarvel::shell
