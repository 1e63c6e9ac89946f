#pragma once

// The file list of the system clipboard, where the operating system keeps one of its own.

#include <optional>
#include <string>
#include <vector>

namespace quarvel::platform {

// The names of the files the clipboard's file list holds, in its order and unfiltered; empty
// when the clipboard holds none or cannot be opened. None where the clipboard belongs to the
// desktop toolkit rather than to the operating system (X11, Wayland): the caller asks the
// toolkit instead.
std::optional<std::vector<std::string>> native_clipboard_file_names();

}  // namespace quarvel::platform
