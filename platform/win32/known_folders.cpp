#include "platform/known_folders.h"

// windows.h first: the shell headers rely on its types.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
// clang-format on

#include <string_view>

#include "platform/environment.h"
#include "platform/win32/wide.h"

namespace quarvel::platform {

namespace {

// A known folder, and where a fresh profile keeps it (for the test builds' profiles below).
struct Known {
  const KNOWNFOLDERID& id;
  std::wstring_view in_profile;
};

const Known kProfile{FOLDERID_Profile, L""};
const Known kRoamingData{FOLDERID_RoamingAppData, L"AppData\\Roaming"};
const Known kLocalData{FOLDERID_LocalAppData, L"AppData\\Local"};

#ifdef QUARVEL_PLATFORM_TEST_HOOKS
// Test builds may give a process a profile of its own, since nothing in the environment moves
// the system's known folders: with QUARVEL_TEST_PROFILE naming a folder, each known folder is
// its place in a fresh profile inside that folder (the shared Public folder too). As with the
// system's answer, a folder that does not exist is not answered.
[[nodiscard]] std::optional<std::expected<std::string, std::error_code>> test_profile_folder(
    const Known& folder) {
  auto root = get_env("QUARVEL_TEST_PROFILE");
  if (!root) return std::nullopt;
  std::wstring path = win32::widen(*root);
  if (!folder.in_profile.empty()) {
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += folder.in_profile;
  }
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::unexpected(std::error_code(
        static_cast<int>(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)), std::system_category()));
  return win32::narrow(path);
}
#endif

[[nodiscard]] std::expected<std::string, std::error_code> known_folder(const Known& folder) {
#ifdef QUARVEL_PLATFORM_TEST_HOOKS
  if (auto redirected = test_profile_folder(folder)) return *redirected;
#endif
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(folder.id, 0, nullptr, &raw);
  std::expected<std::string, std::error_code> out =
      SUCCEEDED(hr)
          ? std::expected<std::string, std::error_code>(win32::narrow(raw))
          : std::unexpected(std::error_code(static_cast<int>(hr), std::system_category()));
  CoTaskMemFree(raw);
  return out;
}

}  // namespace

std::expected<std::string, std::error_code> home_dir() {
  return known_folder(kProfile);
}

std::expected<std::string, std::error_code> session_home_dir(const EnvLookup& /*env*/) {
  return home_dir();
}

// The system names these folders itself; the environment is not consulted here (GetTempPathW
// reads TMP and TEMP on its own).
std::expected<std::string, std::error_code> user_data_dir(const EnvLookup& /*env*/) {
  return known_folder(kRoamingData);
}

std::expected<std::string, std::error_code> user_folder(UserFolder folder,
                                                        const EnvLookup& /*env*/) {
  switch (folder) {
    case UserFolder::config:
      return known_folder(kRoamingData);
    case UserFolder::cache:
    case UserFolder::local_data:
      return known_folder(kLocalData);
    case UserFolder::executables:
    case UserFolder::runtime:
    case UserFolder::fonts:
      return std::unexpected(std::make_error_code(std::errc::not_supported));
    case UserFolder::desktop:
      return known_folder({FOLDERID_Desktop, L"Desktop"});
    case UserFolder::documents:
      return known_folder({FOLDERID_Documents, L"Documents"});
    case UserFolder::downloads:
      return known_folder({FOLDERID_Downloads, L"Downloads"});
    case UserFolder::music:
      return known_folder({FOLDERID_Music, L"Music"});
    case UserFolder::pictures:
      return known_folder({FOLDERID_Pictures, L"Pictures"});
    case UserFolder::public_share:
      return known_folder({FOLDERID_Public, L"Public"});
    case UserFolder::templates:
      return known_folder({FOLDERID_Templates, L"AppData\\Roaming\\Microsoft\\Windows\\Templates"});
    case UserFolder::videos:
      return known_folder({FOLDERID_Videos, L"Videos"});
  }
  return std::unexpected(std::make_error_code(std::errc::not_supported));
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
