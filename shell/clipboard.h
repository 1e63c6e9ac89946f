#pragma once

// The desktop clipboard, through the backend's toolkit, on the event loop.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shell/types.h"

namespace quarvel::shell {

class AppHandle;

// The clipboard's contents in the first of `targets` (MIME types or the toolkit's target
// names, in order of preference) that it offers. None when there is no clipboard, it offers
// none of them, or its owner does not answer within `timeout`. Any thread but the loop's own.
std::optional<std::string> read_clipboard(
    const AppHandle& app, std::vector<std::string> targets,
    std::chrono::milliseconds timeout = std::chrono::seconds(3));

// Puts `text` on the clipboard. Any thread.
[[nodiscard]] Result<void> write_clipboard_text(const AppHandle& app, std::string text);

}  // namespace quarvel::shell
