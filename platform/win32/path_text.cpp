#include "platform/path_text.h"

#include <windows.h>

#include <limits>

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

// The invariant upper-case mapping is the one the file systems use to compare names.
std::string path_case_key(std::string_view text) {
  std::wstring wide = win32::widen(text);
  if (wide.empty() || wide.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return win32::narrow(wide);
  const int size = static_cast<int>(wide.size());
  std::wstring upper(wide.size(), L'\0');
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), size,
                                upper.data(), size, nullptr, nullptr, 0);
  // Upper-casing keeps the length in UTF-16; a failure leaves the name as it is.
  if (n != size) return win32::narrow(wide);
  return win32::narrow(upper);
}

}  // namespace quarvel::platform
