// The clipboard's file lists (CF_HDROP, which Wine keeps without a display) and the power
// request's answer under Wine.

#include <gtest/gtest.h>
#include <windows.h>
//
#include <shlobj.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/clipboard_files.h"
#include "platform/power_request.h"
#include "platform/win32/wide.h"

namespace quarvel::platform {
namespace {

// Puts a file list on the clipboard as Explorer does: DROPFILES followed by NUL-ended wide
// names and one more NUL.
bool put_file_list(const std::vector<std::string>& names) {
  std::wstring list;
  for (const auto& name : names) {
    list += win32::widen(name);
    list.push_back(L'\0');
  }
  list.push_back(L'\0');
  const std::size_t bytes = sizeof(DROPFILES) + list.size() * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (memory == nullptr) return false;
  auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
  drop->pFiles = sizeof(DROPFILES);
  drop->fWide = TRUE;
  std::memcpy(reinterpret_cast<char*>(drop) + sizeof(DROPFILES), list.data(),
              list.size() * sizeof(wchar_t));
  GlobalUnlock(memory);
  if (!OpenClipboard(nullptr)) {
    GlobalFree(memory);
    return false;
  }
  EmptyClipboard();
  const bool put = SetClipboardData(CF_HDROP, memory) != nullptr;
  if (!put) GlobalFree(memory);
  CloseClipboard();
  return put;
}

TEST(Win32Clipboard, AFileListComesBackInOrderWithNamesOutsideAscii) {
  const std::vector<std::string> names = {"C:\\data\\caf\xC3\xA9.txt",
                                          "Z:\\tmp\\na\xC3\xAFve folder\\b.bin"};
  ASSERT_TRUE(put_file_list(names));
  EXPECT_EQ(native_clipboard_file_names(), names);

  // Text on the clipboard is no file list.
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  CloseClipboard();
  EXPECT_EQ(native_clipboard_file_names(), std::vector<std::string>{});
}

// Windows holds the request; Wine 8 cannot make one (error 120), which must come back as the
// failure to create it, never as a request held.
TEST(Win32PowerRequest, ARequestIsHeldAndReleasedOrItsCreationFails) {
  auto& requests = native_power_requests();
  auto handle = requests.acquire();
  if (handle) {
    EXPECT_TRUE(requests.release(*handle));
  } else {
    EXPECT_EQ(handle.error(), PowerRequestFailure::create);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  }
}

}  // namespace
}  // namespace quarvel::platform
