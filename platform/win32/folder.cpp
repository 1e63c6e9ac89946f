#include <windows.h>

#include <utility>

#include "platform/file_system.h"
#include "platform/win32/file_handles.h"
#include "platform/win32/wide.h"

namespace quarvel::platform {

// Folders held by handle. Windows reaches entries by path, so the folder's handle is held
// without delete sharing: while it is open the folder can be neither renamed nor removed, and
// its final path (links on the way resolved once, at open) keeps naming it. Every entry opened
// below it is opened as itself and checked not to be a link before it is used.

namespace {

using win32::is_link;
using win32::last_error;
using win32::widen;
using win32::win32_code;

// Folders are shared for reading and writing only: nobody may rename or remove one we hold.
constexpr DWORD kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// One entry: not empty, not "." or "..", no separator, no drive or stream colon, no NUL.
bool valid_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::error_code invalid_name() {
  return win32_code(ERROR_INVALID_NAME);
}

// The folder's path as the system resolved it when it was opened.
[[nodiscard]] std::expected<std::wstring, std::error_code> final_path(HANDLE h) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(last_error());
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n + 1);
  }
}

}  // namespace

struct FolderAccess {
  // The Folder of `handle`, or the error (the handle closed with it).
  [[nodiscard]] static std::expected<Folder, std::error_code> adopt(UniqueHandle handle) {
    HANDLE h = win32::raw(handle);
    BY_HANDLE_FILE_INFORMATION st{};
    if (!GetFileInformationByHandle(h, &st)) return std::unexpected(last_error());
    if (is_link(h, st.dwFileAttributes)) return std::unexpected(link_refused_error());
    if ((st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return std::unexpected(not_a_folder_error());
    auto path = final_path(h);
    if (!path) return std::unexpected(path.error());
    return Folder(std::move(handle), win32::narrow(*path));
  }
  static std::expected<Folder, std::error_code> open(const std::wstring& path, DWORD flags) {
    UniqueHandle h =
        win32::own(CreateFileW(path.c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
    if (!h) return std::unexpected(last_error());
    return adopt(std::move(h));
  }
  static std::string below(const Folder& folder, std::string_view name) {
    return folder.path_ + "\\" + std::string(name);
  }
};

std::error_code create_directory(const std::string& path) {
  return CreateDirectoryW(widen(path).c_str(), nullptr) ? std::error_code{} : last_error();
}

std::expected<Folder, std::error_code> Folder::open(const std::string& path) {
  return FolderAccess::open(widen(path), 0);
}

std::expected<Folder, std::error_code> Folder::open_folder(std::string_view name) const {
  if (!valid_entry_name(name)) return std::unexpected(invalid_name());
  return FolderAccess::open(widen(FolderAccess::below(*this, name)), FILE_FLAG_OPEN_REPARSE_POINT);
}

std::error_code Folder::create_folder(std::string_view name) const {
  if (!valid_entry_name(name)) return invalid_name();
  return create_directory(FolderAccess::below(*this, name));
}

std::expected<FileInfo, std::error_code> Folder::entry_info(std::string_view name) const {
  if (!valid_entry_name(name)) return std::unexpected(invalid_name());
  return link_info(FolderAccess::below(*this, name));
}

std::expected<File, std::error_code> Folder::create_file(std::string_view name,
                                                         std::uint32_t permissions) const {
  if (!valid_entry_name(name)) return std::unexpected(invalid_name());
  const DWORD attributes = (permissions & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // CREATE_NEW fails on any entry of that name, a link included, and never follows one.
  return FileAccess::open(FolderAccess::below(*this, name), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                          CREATE_NEW, attributes | FILE_FLAG_OPEN_REPARSE_POINT);
}

std::error_code Folder::rename(std::string_view from, std::string_view to) const {
  if (!valid_entry_name(from) || !valid_entry_name(to)) return invalid_name();
  return rename_replace(FolderAccess::below(*this, from), FolderAccess::below(*this, to));
}

std::error_code Folder::remove_file(std::string_view name) const {
  if (!valid_entry_name(name)) return invalid_name();
  return platform::remove_file(FolderAccess::below(*this, name));
}

std::expected<std::vector<Folder::Entry>, std::error_code> Folder::entries() const {
  std::vector<Entry> out;
  const DWORD err = win32::for_each_found(widen(path_ + "\\*"), [&](const WIN32_FIND_DATAW& found) {
    Entry entry{win32::narrow(found.cFileName), FileKind::regular};
    // For a reparse point the listing carries its tag in dwReserved0.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        IsReparseTagNameSurrogate(found.dwReserved0)) {
      entry.kind = FileKind::symlink;
    } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      entry.kind = FileKind::directory;
    } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
      entry.kind = FileKind::other;
    }
    out.push_back(std::move(entry));
  });
  // The folder is held open, so finding nothing at all means an empty drive root.
  if (err != 0 && err != ERROR_FILE_NOT_FOUND) return std::unexpected(win32::win32_code(err));
  return out;
}

}  // namespace quarvel::platform
