#pragma once

// The ready-made plugins registered by name, each in its own source file. A plugin answers the
// commands the application admits for it; any other name gets the shell's "not found".
// window_state() is the window-state persistence of shell/plugins/window_state.h.

#include "shell/plugin.h"
#include "shell/prevent_default.h"

namespace quarvel::shell::plugins {

Result<Plugin> dialog();
Result<Plugin> store();
Result<Plugin> os();
Result<Plugin> opener();
Result<Plugin> updater();
Result<Plugin> window_state();
Result<Plugin> clipboard_manager();
Result<Plugin> shell();
Result<Plugin> http();
Result<Plugin> process();
Result<Plugin> global_shortcut();
Result<Plugin> prevent_default();  // every behaviour of SuppressedDefaults
Result<Plugin> prevent_default(SuppressedDefaults suppressed);

}  // namespace quarvel::shell::plugins
