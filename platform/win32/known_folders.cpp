#include "platform/known_folders.h"

// windows.h first: the shell headers rely on its types.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
// clang-format on

#include "platform/win32/wide.h"

namespace quarvel::platform {

std::expected<std::string, std::error_code> home_dir() {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &raw);
  std::expected<std::string, std::error_code> out =
      SUCCEEDED(hr)
          ? std::expected<std::string, std::error_code>(win32::narrow(raw))
          : std::unexpected(std::error_code(static_cast<int>(hr), std::system_category()));
  CoTaskMemFree(raw);
  return out;
}

}  // namespace quarvel::platform
