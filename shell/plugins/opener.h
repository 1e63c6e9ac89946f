#pragma once

// The opener plugin: opens URLs and paths that lie inside the scopes its commands were
// admitted with, through the desktop's opener.

#include <memory>

#include "platform/opener.h"
#include "shell/plugin.h"

namespace quarvel::shell::plugins {

// The opener over another desktop opener than the native one.
[[nodiscard]] Result<Plugin> opener(std::shared_ptr<const platform::Opener> desktop);

// The shell plugin over another desktop opener than the native one.
[[nodiscard]] Result<Plugin> shell(std::shared_ptr<const platform::Opener> desktop);

// The native opener, shared without owning it (it lives as long as the process).
std::shared_ptr<const platform::Opener> native_desktop();

// Choosing the program that opens a target is not offered: an error when the call names one
// (its "with" argument).
[[nodiscard]] Result<void> refuse_chosen_program(const Invoke& invoke);

}  // namespace quarvel::shell::plugins
