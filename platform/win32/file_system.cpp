/*
 * Carries out file work through Win32: whole-file reads and appends, the methods of an open File,
 * and listing, renaming, removing, linking and copying by path. Facts about an entry come from
 * info_of, whether it was reached by path or by handle. Permission bits are mapped onto the one
 * read-only attribute. Reads and writes at an offset share at_offset, which restores the file
 * position, and both removals fall back on without_read_only. Failed system calls come back as
 * system error codes, which the predicates at the end sort into kinds.
 */
#include "platform/file_system.h"

#include <windows.h>

#include <utility>

#include "platform/win32/file_handles.h"
#include "platform/win32/wide.h"

namespace quarvel::platform {
namespace {

using win32::kShareAll;
using win32::last_error;
using win32::widen;

// WriteFile counts in a DWORD, so the bytes go in pieces of at most 1 GiB: 3 GiB takes at least
// three rounds. A short write goes on with what is left.
std::error_code write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return last_error();
    // A write that succeeds without taking a byte would keep this loop running forever, so it ends
    // as a fault.
    if (written == 0) return {ERROR_WRITE_FAULT, std::system_category()};
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

// Creates the file when it is missing, even for empty bytes. After an error at the write stage a
// first part of the bytes may already be in the file.
std::expected<void, AppendError> append_to_file(const std::string& path, std::string_view bytes) {
  using Stage = AppendError::Stage;
  // Append-only access: every write lands at the end of the file, whoever else writes to it.
  const UniqueHandle file =
      win32::own(CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(AppendError{Stage::open, last_error()});
  if (auto ec = write_all(win32::raw(file), bytes))
    return std::unexpected(AppendError{Stage::write, ec});
  return {};
}

std::expected<std::string, ReadFileError> read_regular_file(const std::string& path,
                                                            std::size_t max_bytes) {
  using Kind = ReadFileError::Kind;
  // A folder opens too, and then fails at the read with the system's own error for it.
  const UniqueHandle owned =
      win32::own(CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!owned) return std::unexpected(ReadFileError{Kind::system, last_error()});
  HANDLE file = win32::raw(owned);
  auto fail = [](Kind kind, std::error_code code) {
    return std::unexpected(ReadFileError{kind, code});
  };
  // Named pipes, consoles and devices answer FILE_TYPE_PIPE or FILE_TYPE_CHAR.
  if (GetFileType(file) != FILE_TYPE_DISK) return fail(Kind::not_regular, {});
  const auto too_large = [max_bytes] {
    return std::unexpected(ReadFileError{Kind::too_large, {}, max_bytes});
  };
  BY_HANDLE_FILE_INFORMATION facts{};
  if (!GetFileInformationByHandle(file, &facts)) return fail(Kind::system, last_error());
  std::string text;
  // A folder skips the size check and goes on to ReadFile, which gives the error for it.
  if ((facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    const std::uint64_t size =
        (std::uint64_t{facts.nFileSizeHigh} << 32) | std::uint64_t{facts.nFileSizeLow};
    // Checked before reserving, so that a file over the limit costs no memory. The limit itself is
    // allowed: with max_bytes 10, a file of 10 bytes passes and one of 11 does not.
    if (size > max_bytes) return too_large();
    text.reserve(static_cast<std::size_t>(size));
  }
  char chunk[8192];
  // Reads until nothing more comes instead of trusting the size asked for above, since others may
  // write to the file meanwhile.
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr))
      return fail(Kind::system, last_error());
    if (got == 0) break;
    text.append(chunk, got);
    // Catches a file that has grown since its size was taken; text is then over the limit by one
    // chunk at most.
    if (text.size() > max_bytes) return too_large();
  }
  return text;
}

}  // namespace quarvel::platform

// ---------------------------------------------------------------------------------------------

namespace quarvel::platform {
namespace {

using win32::is_link;
using win32::win32_code;

// Ticks of 100 ns from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochTicks = 116'444'736'000'000'000;

FileTime time_of(const FILETIME& t) {
  const auto ticks =
      static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) -
      kEpochTicks;
  // Division rounds towards zero, so a time before 1970 leaves a negative rest. One tick before
  // the epoch gives 0 seconds and rest -1, which becomes -1 seconds and 9,999,999 ticks, or
  // 999,999,900 ns.
  std::int64_t seconds = ticks / 10'000'000;
  std::int64_t rest = ticks % 10'000'000;
  if (rest < 0) {
    rest += 10'000'000;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(rest * 100)};
}

// The reverse of time_of, down to ticks of 100 ns: 250 ns becomes 2 ticks and reads back as 200
// ns.
FILETIME filetime_of(FileTime t) {
  const auto ticks =
      static_cast<std::uint64_t>(t.seconds * 10'000'000 + t.nanoseconds / 100 + kEpochTicks);
  return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// The write bits follow the read-only attribute and the execute bits mark a folder: a plain file
// gives 0666, a read-only folder 0555.
std::uint32_t permissions_of(DWORD attributes) {
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  return (read_only ? 0444u : 0666u) | (folder ? 0111u : 0u);
}

}  // namespace

// The attribute alone does not make a link; the tag decides. When the tag cannot be read, the
// entry counts as the file or folder it appears to be.
bool win32::is_link(HANDLE h, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return IsReparseTagNameSurrogate(tag.ReparseTag);
}

namespace {

// Describes whatever the handle stands for. A link shows up as one if the handle was opened with
// FILE_FLAG_OPEN_REPARSE_POINT; otherwise the facts are those of its target.
[[nodiscard]] std::expected<FileInfo, std::error_code> info_of(HANDLE h) {
  FileInfo info;
  // Pipes, consoles and devices have no file information to ask for.
  if (GetFileType(h) != FILE_TYPE_DISK) return info;
  BY_HANDLE_FILE_INFORMATION st{};
  if (!GetFileInformationByHandle(h, &st)) return std::unexpected(last_error());
  // Asked before the directory attribute, because a link to a folder carries that attribute too
  // and would pass for a folder.
  if (is_link(h, st.dwFileAttributes)) {
    info.kind = FileKind::symlink;
  } else {
    info.kind =
        (st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::directory : FileKind::regular;
  }
  info.size = info.kind == FileKind::regular
                  ? (std::uint64_t{st.nFileSizeHigh} << 32) | st.nFileSizeLow
                  : 0;
  info.permissions = permissions_of(st.dwFileAttributes);
  info.accessed = time_of(st.ftLastAccessTime);
  info.modified = time_of(st.ftLastWriteTime);
  // The change time is not among the facts read above, so it takes a second query.
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return std::unexpected(last_error());
  const auto change = static_cast<std::uint64_t>(basic.ChangeTime.QuadPart);
  info.changed =
      time_of(FILETIME{static_cast<DWORD>(change & 0xFFFFFFFFu), static_cast<DWORD>(change >> 32)});
  // Volume and file index together name the file itself: two hard links to one file give the same
  // id.
  info.id = {st.dwVolumeSerialNumber, (std::uint64_t{st.nFileIndexHigh} << 32) | st.nFileIndexLow};
  return info;
}

[[nodiscard]] std::expected<FileInfo, std::error_code> path_info(const std::string& path,
                                                                 DWORD flags) {
  // Backup semantics lets a folder open; nothing is read, so no access right is needed.
  const UniqueHandle h =
      win32::own(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
  if (!h) return std::unexpected(last_error());
  return info_of(win32::raw(h));
}

// Runs `step` at `offset`, then puts the file position back where it was: a synchronous
// handle moves it to the end of what an offset read or write touched.
template <class Step>
auto at_offset(HANDLE h, std::uint64_t offset, Step step) -> decltype(step(OVERLAPPED{})) {
  // A move by zero from the current place only reports the position.
  LARGE_INTEGER here{};
  const LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return std::unexpected(last_error());
  OVERLAPPED at{};
  // The offset goes in as two halves: 0x100000005 gives OffsetHigh 1 and Offset 5.
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  // The step has to turn its own failure into a result before it returns, since the call that
  // restores the position may change the last error.
  auto result = step(at);
  SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
  return result;
}

// Clears the read-only attribute of `path`, runs `step`, and sets the attribute again when the
// step still failed. Answers the step's result.
template <class Step>
std::error_code without_read_only(const std::wstring& path, Step step) {
  // Meant for a step that was just refused access. When the attribute is not set, it cannot be the
  // reason, and the same refusal is answered again without another try.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0)
    return win32_code(ERROR_ACCESS_DENIED);
  if (!SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}))
    return win32_code(ERROR_ACCESS_DENIED);
  // The step answers nonzero for success and otherwise leaves its reason in the last error. After
  // a successful removal there is no entry left to give the attribute back to.
  if (step()) return {};
  // Taken before the attribute is set again, as that call may overwrite the last error.
  const std::error_code failed = last_error();
  SetFileAttributesW(path.c_str(), attributes);
  return failed;
}

}  // namespace

// Follows a link and describes its target; a link whose target is gone gives an error.
std::expected<FileInfo, std::error_code> file_info(const std::string& path) {
  return path_info(path, 0);
}

// Opens the link itself, so a link is described as one, with size 0, even when its target is gone.
std::expected<FileInfo, std::error_code> link_info(const std::string& path) {
  return path_info(path, FILE_FLAG_OPEN_REPARSE_POINT);
}

// Owners are not mapped on this platform: this gives a default value, and File::set_owner accepts
// any owner and changes nothing.
FileOwner effective_owner() {
  return {};
}

// With links refused, opening a link does not fail here: the handle then stands for the link
// itself, and info() reports it as a symlink.
std::expected<File, std::error_code> File::open_read(const std::string& path, Wait, Links links) {
  // Pipes do not make an open wait here; backup semantics lets a folder open.
  const DWORD reparse = links == Links::refused ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  return FileAccess::open(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | reparse);
}

// Fails when the name is taken. Of the permissions only 0200 counts: 0644 makes a normal file,
// 0444 a read-only one. The handle returned can still write to a read-only file, because the
// attribute applies to later opens.
std::expected<File, std::error_code> File::create_new(const std::string& path,
                                                      std::uint32_t permissions) {
  const DWORD attributes = (permissions & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  return FileAccess::open(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, CREATE_NEW, attributes);
}

std::expected<File, std::error_code> File::open_append(const std::string& path) {
  // Append access alone: every write goes to the end, whoever else writes there.
  return FileAccess::open(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL);
}

// An existing file is emptied by the open itself, before anything is written.
std::expected<File, std::error_code> File::create_truncate(const std::string& path) {
  return FileAccess::open(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL);
}

// May give fewer bytes than asked for, and at most 1 GiB in one call. For a file, 0 with a nonzero
// size means its end, so a caller that wants more calls again until then.
std::expected<std::size_t, std::error_code> File::read(void* buffer, std::size_t size) {
  const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(win32::raw(handle_), buffer, want, &got, nullptr)) {
    // The writer of a pipe has gone: that is its end.
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(last_error());
  }
  return got;
}

std::error_code File::write_all(const void* data, std::size_t size) {
  // The qualifier is needed: inside the class the plain name finds this method, not the function
  // above.
  return platform::write_all(win32::raw(handle_),
                             std::string_view(static_cast<const char*>(data), size));
}

std::expected<std::size_t, std::error_code> File::read_at(std::uint64_t offset, void* buffer,
                                                          std::size_t size) {
  HANDLE h = win32::raw(handle_);
  return at_offset(h, offset, [&](OVERLAPPED at) -> std::expected<std::size_t, std::error_code> {
    const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(h, buffer, want, &got, &at)) {
      // A read at an offset past the end fails with this code; it is answered with 0, the way
      // read() reports the end.
      if (GetLastError() == ERROR_HANDLE_EOF) return 0;
      return std::unexpected(last_error());
    }
    return got;
  });
}

std::error_code File::write_all_at(std::uint64_t offset, const void* data, std::size_t size) {
  HANDLE h = win32::raw(handle_);
  const char* p = static_cast<const char*>(data);
  // Each piece runs through at_offset, so the position is restored after every round. The pointer,
  // offset and size move on by what was written: 3 GiB from offset 0 goes to 0, 1 GiB and 2 GiB if
  // no write falls short.
  while (size > 0) {
    auto written =
        at_offset(h, offset, [&](OVERLAPPED at) -> std::expected<std::size_t, std::error_code> {
          const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
          DWORD done = 0;
          if (!WriteFile(h, p, chunk, &done, &at)) return std::unexpected(last_error());
          return done;
        });
    // Pieces written before the failure stay in the file.
    if (!written) return written.error();
    if (*written == 0) return win32_code(ERROR_WRITE_FAULT);
    p += *written;
    offset += *written;
    size -= *written;
  }
  return {};
}

std::expected<FileInfo, std::error_code> File::info() const {
  return info_of(win32::raw(handle_));
}

std::error_code File::sync() {
  return FlushFileBuffers(win32::raw(handle_)) ? std::error_code{} : last_error();
}

// Changes the read-only attribute and carries the others over. The handle needs the right to write
// attributes, which GENERIC_WRITE includes and the access asked for in open_append does not.
std::error_code File::set_permissions(std::uint32_t permissions) {
  HANDLE h = win32::raw(handle_);
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return last_error();
  DWORD attributes = basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if ((permissions & 0200) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  // Zero times leave the times as they are; zero attributes would too, hence NORMAL.
  FILE_BASIC_INFO change{};
  change.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change) ? std::error_code{}
                                                                              : last_error();
}

std::error_code File::set_owner(FileOwner) {
  return {};
}

// The null argument leaves the creation time as it is.
std::error_code File::set_times(FileTime accessed, FileTime modified) {
  const FILETIME a = filetime_of(accessed);
  const FILETIME m = filetime_of(modified);
  return SetFileTime(win32::raw(handle_), nullptr, &a, &m) ? std::error_code{} : last_error();
}

// ---------------------------------------------------------------------------------------------

DWORD win32::for_each_found(const std::wstring& pattern,
                            const std::function<void(const WIN32_FIND_DATAW&)>& each) {
  WIN32_FIND_DATAW found{};
  const UniqueFind search = win32::own<FindKind>(FindFirstFileW(pattern.c_str(), &found));
  // Nothing was handed out yet, and the system's reason is passed on, also for a pattern that
  // matches nothing.
  if (!search) return GetLastError();
  // FindFirstFileW has already filled in the first entry, so it is handled before asking for the
  // next.
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") each(found);
  } while (FindNextFileW(win32::raw(search), &found));
  const DWORD err = GetLastError();
  // The end of the listing arrives as an error code too. Any other code means that it broke off,
  // perhaps after some entries were handed out.
  return err == ERROR_NO_MORE_FILES ? 0 : err;
}

std::expected<std::vector<std::string>, std::error_code> list_directory(const std::string& path) {
  std::wstring pattern = widen(path);
  // "C:\data" and "C:\data\" both become "C:\data\*". An empty path becomes "*", which lists the
  // current folder.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  std::vector<std::string> names;
  const DWORD err = win32::for_each_found(pattern, [&](const WIN32_FIND_DATAW& found) {
    names.push_back(win32::narrow(found.cFileName));
  });
  if (err == ERROR_FILE_NOT_FOUND) {
    // Nothing found at all: an empty drive root, or no such folder.
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return names;
  }
  // Names gathered before the failure are dropped, so a caller does not take a part for the whole
  // listing.
  if (err != 0) return std::unexpected(win32_code(err));
  return names;
}

// Copying is not allowed as a substitute, so a move to another volume fails with the code that
// is_cross_device recognises.
std::error_code rename_replace(const std::string& from, const std::string& to) {
  return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)
             ? std::error_code{}
             : last_error();
}

std::error_code remove_file(const std::string& path) {
  const std::wstring wide = widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  // A link to a folder is a folder entry of its own and goes the way folders go.
  const bool folder_link = attributes != INVALID_FILE_ATTRIBUTES &&
                           (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                           (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  // The same step serves the first try and the one after the read-only attribute is cleared.
  auto remove = [&] {
    return folder_link ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str());
  };
  if (remove()) return {};
  // The read-only attribute makes itself known as a refused access, so other errors go straight
  // back.
  if (GetLastError() != ERROR_ACCESS_DENIED) return last_error();
  return without_read_only(wide, remove);
}

// Takes an empty folder only; one with entries gives the system's error and stays as it is.
std::error_code remove_directory(const std::string& path) {
  const std::wstring wide = widen(path);
  auto remove = [&] { return RemoveDirectoryW(wide.c_str()); };
  if (remove()) return {};
  if (GetLastError() != ERROR_ACCESS_DENIED) return last_error();
  return without_read_only(wide, remove);
}

// Works like File::set_permissions, but by path: only 0200 is looked at, and the other attributes
// stay.
std::error_code set_permissions(const std::string& path, std::uint32_t permissions) {
  const std::wstring wide = widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  DWORD changed = attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if ((permissions & 0200) == 0) changed |= FILE_ATTRIBUTE_READONLY;
  if (changed == attributes) return {};
  // Clearing read-only may leave no attribute at all, and NORMAL is how the system spells that.
  return SetFileAttributesW(wide.c_str(), changed != 0 ? changed : FILE_ATTRIBUTE_NORMAL)
             ? std::error_code{}
             : last_error();
}

std::error_code create_symlink(const std::string& target, const std::string& link) {
  std::wstring wide_target = widen(target);
  // The target is stored in the link as text, so it gets the system's own separators: "a/b"
  // becomes "a\b".
  for (auto& c : wide_target)
    if (c == L'/') c = L'\\';
  // A link to a folder must say so when it is made; a relative target counts from the link's
  // folder.
  std::wstring resolved = wide_target;
  // A second character ":" or a leading backslash counts as absolute: "C:\x" and "\x" both do,
  // "x\y" does not.
  const bool absolute =
      (resolved.size() > 1 && resolved[1] == L':') || (!resolved.empty() && resolved[0] == L'\\');
  if (!absolute) {
    std::wstring base = widen(link);
    const auto cut = base.find_last_of(L"\\/");
    // Serves the look-up alone. For link "d\l" and target "t" the entry asked about is "d\t",
    // while the link itself still stores "t".
    resolved = cut == std::wstring::npos ? resolved : base.substr(0, cut + 1) + resolved;
  }
  // A target that does not exist yet gives no attributes, and the link is made as one to a file.
  const DWORD attributes = GetFileAttributesW(resolved.c_str());
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  return CreateSymbolicLinkW(widen(link).c_str(), wide_target.c_str(), flags) ? std::error_code{}
                                                                              : last_error();
}

std::error_code copy_file_new(const std::string& from, const std::string& to, bool synced) {
  const std::wstring source = widen(from);
  // Named pipes, consoles and devices are no files to copy; opening one to ask does not wait.
  {
    // The inner block closes this handle before the copy starts. Opening by path follows links, so
    // the check is about the target.
    const UniqueHandle probe =
        win32::own(CreateFileW(source.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!probe) return last_error();
    if (GetFileType(win32::raw(probe)) != FILE_TYPE_DISK) return FileFault::special_file;
  }

  const std::wstring target = widen(to);
  if (!CopyFileExW(source.c_str(), target.c_str(), nullptr, nullptr, nullptr,
                   COPY_FILE_FAIL_IF_EXISTS))
    return last_error();
  // The copy is complete at this point; an error from the flush below leaves it in place.
  if (!synced) return {};
  const UniqueHandle copy =
      win32::own(CreateFileW(target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!copy) {
    // A read-only copy refuses write access, which flushing needs.
    if (GetLastError() == ERROR_ACCESS_DENIED) return {};
    return last_error();
  }
  return FlushFileBuffers(win32::raw(copy)) ? std::error_code{} : last_error();
}

std::error_code copy_file_replacing(const std::string& from, const std::string& to) {
  return CopyFileExW(widen(from).c_str(), widen(to).c_str(), nullptr, nullptr, nullptr, 0)
             ? std::error_code{}
             : last_error();
}

// This and the next two functions give faults found by the program's own checks the same form as
// errors from the system.
std::error_code link_refused_error() {
  return win32_code(ERROR_STOPPED_ON_SYMLINK);
}

std::error_code not_a_folder_error() {
  return win32_code(ERROR_DIRECTORY);
}

std::error_code is_a_folder_error() {
  return win32_code(ERROR_DIRECTORY_NOT_SUPPORTED);
}

// Two codes say the same: creating a file with CREATE_NEW gives ERROR_FILE_EXISTS, other calls
// ERROR_ALREADY_EXISTS. The category is compared as well, since the same number means something
// else in another one.
bool is_already_exists(const std::error_code& code) {
  return code.category() == std::system_category() &&
         (code.value() == ERROR_ALREADY_EXISTS || code.value() == ERROR_FILE_EXISTS);
}

// Narrower than is_not_found: the entry or a folder on its path is absent.
bool is_missing(const std::error_code& code) {
  return code.category() == std::system_category() &&
         (code.value() == ERROR_FILE_NOT_FOUND || code.value() == ERROR_PATH_NOT_FOUND);
}

// Also counts a drive, server or share that cannot be found, which is_missing leaves out.
bool is_not_found(const std::error_code& code) {
  if (code.category() != std::system_category()) return false;
  switch (code.value()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return true;
    default:
      return false;
  }
}

bool is_cross_device(const std::error_code& code) {
  return code.category() == std::system_category() && code.value() == ERROR_NOT_SAME_DEVICE;
}

}  // namespace quarvel::platform
