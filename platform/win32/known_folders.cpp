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

namespace {

[[nodiscard]] std::expected<std::string, std::error_code> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::expected<std::string, std::error_code> out =
      SUCCEEDED(hr)
          ? std::expected<std::string, std::error_code>(win32::narrow(raw))
          : std::unexpected(std::error_code(static_cast<int>(hr), std::system_category()));
  CoTaskMemFree(raw);
  return out;
}

}  // namespace

std::expected<std::string, std::error_code> home_dir() {
  return known_folder(FOLDERID_Profile);
}

std::expected<std::string, std::error_code> session_home_dir(const EnvLookup& /*env*/) {
  return home_dir();
}

// The system names these folders itself; the environment is not consulted here (GetTempPathW
// reads TMP and TEMP on its own).
std::expected<std::string, std::error_code> user_data_dir(const EnvLookup& /*env*/) {
  return known_folder(FOLDERID_RoamingAppData);
}

std::expected<std::string, std::error_code> temp_dir(const EnvLookup& /*env*/) {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return std::unexpected(win32::last_error());
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(n + 1);
  }
  // The answer ends in a separator; a drive root keeps its own ("C:\\").
  if (buffer.size() > 3 && (buffer.back() == L'\\' || buffer.back() == L'/')) buffer.pop_back();
  return win32::narrow(buffer);
}

}  // namespace quarvel::platform
