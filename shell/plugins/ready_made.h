#pragma once

// The ready-made plugins registered by name. Most have no behaviour of their own yet: their
// command handler handles nothing, so admission and "not found" answers behave; each lives in
// its own source file so its commands can be added there. window_state() is the window-state
// persistence of shell/plugins/window_state.h (no commands).

#include "shell/plugin.h"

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
Result<Plugin> prevent_default();

}  // namespace quarvel::shell::plugins
