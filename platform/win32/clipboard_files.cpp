#include "platform/clipboard_files.h"

// windows.h first: shellapi.h builds on its definitions.
#include <windows.h>
//
#include <shellapi.h>

#include <system_error>

#include "platform/win32/wide.h"

namespace quarvel::platform {

std::optional<std::vector<std::string>> native_clipboard_file_names() {
  std::vector<std::string> names;
  // Another program holding the clipboard open gives an empty list at once.
  if (!OpenClipboard(nullptr)) return names;
  if (IsClipboardFormatAvailable(CF_HDROP)) {
    if (HANDLE data = GetClipboardData(CF_HDROP)) {
      auto drop = static_cast<HDROP>(data);
      const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
      for (UINT i = 0; i < count; ++i) {
        const UINT length = DragQueryFileW(drop, i, nullptr, 0);
        if (length == 0) continue;
        std::wstring buffer(length + 1, L'\0');
        const UINT got = DragQueryFileW(drop, i, buffer.data(), length + 1);
        if (got == 0) continue;
        buffer.resize(got);
        // Unpaired surrogates become U+FFFD.
        names.push_back(win32::narrow(buffer));
      }
    }
  }
  CloseClipboard();
  return names;
}

}  // namespace quarvel::platform
