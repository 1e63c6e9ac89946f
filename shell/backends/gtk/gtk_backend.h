#pragma once

// The Linux desktop backend: GTK 3 windows each holding a WebKitGTK web view, the application's
// pages served through a custom URI scheme, script-message IPC, and an AppIndicator tray icon.

#include <memory>
#include <string_view>

#include "shell/backend.h"

namespace quarvel::shell {

// The scheme and host of the application's own pages in this backend.
inline constexpr std::string_view kGtkAppOrigin = "quarvel-app://localhost";

// Whether a display is named (DISPLAY or WAYLAND_DISPLAY) and the toolkit can open it. A
// successful check initialises the toolkit on the calling thread, which must then be the thread
// that builds and runs the application.
bool gtk_display_available();

// The backend, or none when no display can be opened.
std::unique_ptr<Backend> make_gtk_backend();

}  // namespace quarvel::shell
