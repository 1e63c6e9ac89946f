#include "platform/clipboard_files.h"

namespace quarvel::platform {

// On these desktops the clipboard is a conversation between toolkit clients.
std::optional<std::vector<std::string>> native_clipboard_file_names() {
  return std::nullopt;
}

}  // namespace quarvel::platform
