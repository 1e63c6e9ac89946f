#include "platform/path_text.h"

#include "platform/win32/wide.h"

namespace quarvel::platform {

// Paths are UTF-16 here. widen() turns each invalid UTF-8 sequence into U+FFFD; narrow() does
// the same for unpaired surrogates, which Windows names may hold.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(win32::widen(text));
}

std::string utf8_from_path(const std::filesystem::path& path) {
  return win32::narrow(path.native());
}

}  // namespace quarvel::platform
