#pragma once

// What the Win32 file and folder implementations (file_system.cpp, folder.cpp) share.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file_system.h"
#include "platform/win32/handles.h"
#include "platform/win32/wide.h"

#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif
#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif

namespace quarvel::platform {

namespace win32 {

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline std::error_code win32_code(DWORD code) {
  return {static_cast<int>(code), std::system_category()};
}

// A link on Windows is a reparse point whose tag has the name-surrogate bit: a symbolic link
// or a junction, which stand for another entry. Other reparse points (placeholders of cloud
// files, deduplicated files) are the files or folders they hold.
bool is_link(HANDLE h, DWORD attributes);

// Reads a folder listing (`pattern` ends in "\\*") and hands every entry but "." and ".." to
// `each`. Answers 0 once the whole listing was read, else the system's code; an empty drive
// root lists nothing at all, so its first look-up fails with ERROR_FILE_NOT_FOUND.
DWORD for_each_found(const std::wstring& pattern,
                     const std::function<void(const WIN32_FIND_DATAW&)>& each);

}  // namespace win32

// Makes a File of a handle the system opens.
struct FileAccess {
  [[nodiscard]] static std::expected<File, std::error_code> open(const std::string& path,
                                                                 DWORD access, DWORD disposition,
                                                                 DWORD attributes) {
    UniqueHandle h = win32::own(CreateFileW(win32::widen(path).c_str(), access, win32::kShareAll,
                                            nullptr, disposition, attributes, nullptr));
    if (!h) return std::unexpected(win32::last_error());
    return File(std::move(h));
  }
};

}  // namespace quarvel::platform
