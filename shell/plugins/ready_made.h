#pragma once

// The ready-made plugins registered by name, each in its own source file. A plugin answers the
// commands the application admits for it; any other name gets the shell's "not found".
// window_state() is the window-state persistence of shell/plugins/window_state.h.

#include "shell/plugin.h"
#include "shell/prevent_default.h"

namespace quarvel::shell::plugins {

[[nodiscard]] Result<Plugin> dialog();
[[nodiscard]] Result<Plugin> store();
[[nodiscard]] Result<Plugin> os();
[[nodiscard]] Result<Plugin> opener();
[[nodiscard]] Result<Plugin> updater();
[[nodiscard]] Result<Plugin> window_state();
[[nodiscard]] Result<Plugin> clipboard_manager();
[[nodiscard]] Result<Plugin> shell();
[[nodiscard]] Result<Plugin> http();
[[nodiscard]] Result<Plugin> process();
[[nodiscard]] Result<Plugin> global_shortcut();
[[nodiscard]] Result<Plugin> prevent_default();  // every behaviour of SuppressedDefaults
[[nodiscard]] Result<Plugin> prevent_default(SuppressedDefaults suppressed);

}  // namespace quarvel::shell::plugins
