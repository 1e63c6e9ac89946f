#pragma once

// File operations that differ between systems, on UTF-8 paths. Errors are the system's own
// codes in std::system_category (errno values here, Win32 error codes on Windows), so that
// their texts are the system's messages.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/unique_handle.h"

namespace quarvel::platform {

// Appends `bytes` at the end of the file, creating it when missing. Each call writes from its
// own handle that only appends, so the records of concurrent writers never overwrite each
// other; on Windows other programs may read, write and delete the file meanwhile.
struct AppendError {
  enum class Stage { open, write } stage;
  std::error_code code;
};
[[nodiscard]] std::expected<void, AppendError> append_to_file(const std::string& path,
                                                              std::string_view bytes);

// Reads a whole regular file of at most `max_bytes`. Anything else is refused without waiting
// on it: a pipe or device put in a file's place cannot hold the reader. This is the one way the
// program reads a file that a user, a page or another program may have put in place (what it
// holds open to seek in, such as an archive, opens with File::open_read and checks the kind).
struct ReadFileError {
  enum class Kind {
    system,       // `code` says why the file could not be opened or read (a folder included)
    not_regular,  // a pipe, a device or another entry that is no regular file
    too_large,    // more than `limit` bytes
  } kind;
  std::error_code code;
  std::size_t limit = 0;

  // "No such file or directory", "not a regular file", "larger than 1048576 bytes".
  [[nodiscard]] std::string text() const;
};
[[nodiscard]] std::expected<std::string, ReadFileError> read_regular_file(const std::string& path,
                                                                          std::size_t max_bytes);

// ---------------------------------------------------------------------------------------------
// Entries, handles and folders. Paths are UTF-8; on POSIX they are handed to the system as
// they are, bytes that are no UTF-8 included.

enum class FileKind { regular, directory, symlink, other };

// Who owns an entry. Windows has no numeric owners; there both are always 0.
struct FileOwner {
  std::uint32_t user = 0;
  std::uint32_t group = 0;
  bool operator==(const FileOwner&) const = default;
};

// A moment as the file system stores it: whole seconds since the Unix epoch and the
// nanoseconds within that second.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

// What tells two names of one entry apart from two entries: device and inode here, volume
// serial number and file index on Windows.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  auto operator<=>(const FileId&) const = default;
};

struct FileInfo {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  // The permission bits, set-id and sticky bits included (07777). Windows knows only the
  // read-only attribute: 0444 when it is set, 0666 otherwise (0555 and 0777 for folders).
  std::uint32_t permissions = 0;
  FileOwner owner;
  FileTime accessed;
  FileTime modified;
  // When the content or the entry's own facts last changed. Unlike `modified`, ordinary
  // programs cannot set it back, so an entry that shows the same one as before was not
  // rewritten since (POSIX st_ctim; Windows the change time of the file's basic information).
  FileTime changed;
  FileId id;
};

// About the entry a path names, links followed (`file_info`) or the link itself (`link_info`).
[[nodiscard]] std::expected<FileInfo, std::error_code> file_info(const std::string& path);
[[nodiscard]] std::expected<FileInfo, std::error_code> link_info(const std::string& path);

// The owner that files this process creates get.
FileOwner effective_owner();

// An open file, closed when the handle goes.
class File {
 public:
  enum class Wait {
    allowed,  // opening a pipe for reading waits for a writer, reading it for data
    refused,  // opening never waits; a pipe without data reads as ended
  };

  enum class Links {
    followed,  // a link at the path opens what it leads to
    refused,   // a link at the path itself is not opened (POSIX: ELOOP; Windows: the link
               // opens as itself, and info() says it is one); links further up are followed
  };

  // Opens an existing entry for reading; a folder opens too, so callers can ask what it is.
  [[nodiscard]] static std::expected<File, std::error_code> open_read(
      const std::string& path, Wait wait = Wait::allowed, Links links = Links::followed);
  // Creates a new file that must not exist yet; `permissions` applies as the process's file
  // creation mask allows (Windows: read-only when the owner may not write).
  [[nodiscard]] static std::expected<File, std::error_code> create_new(
      const std::string& path, std::uint32_t permissions = 0666);
  // Opens for appending, creating the file when missing: every write goes to its end.
  [[nodiscard]] static std::expected<File, std::error_code> open_append(const std::string& path);
  // Opens for writing, creating the file when missing and emptying it when not.
  [[nodiscard]] static std::expected<File, std::error_code> create_truncate(
      const std::string& path);

  File() = default;

  bool is_open() const { return handle_.valid(); }

  // Reads at the current position; 0 means the end. A pipe opened with Wait::refused that has
  // no data yet reads as ended too.
  [[nodiscard]] std::expected<std::size_t, std::error_code> read(void* buffer, std::size_t size);
  // Writes all bytes at the current position.
  std::error_code write_all(const void* data, std::size_t size);
  std::error_code write_all(std::string_view bytes) {
    return write_all(bytes.data(), bytes.size());
  }
  // At an offset, leaving the current position where it was. A read may give fewer bytes than
  // asked for; 0 means the offset is at or past the end.
  [[nodiscard]] std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset,
                                                                    void* buffer, std::size_t size);
  std::error_code write_all_at(std::uint64_t offset, const void* data, std::size_t size);

  [[nodiscard]] std::expected<FileInfo, std::error_code> info() const;
  // Writes what the system still holds for the file to the disk.
  std::error_code sync();
  // Windows keeps only whether the owner may write, as the read-only attribute.
  std::error_code set_permissions(std::uint32_t permissions);
  // Only a privileged process may give a file away. Windows: nothing to do.
  std::error_code set_owner(FileOwner owner);
  std::error_code set_times(FileTime accessed, FileTime modified);
  // Closes now and tells whether that worked; the handle is closed afterwards either way.
  std::error_code close();

 private:
  friend struct FileAccess;  // what the implementations use to make a File of a handle
  explicit File(UniqueHandle handle) : handle_(std::move(handle)) {}
  UniqueHandle handle_;
};

// Folder contents: the names of the entries, without "." and "..", in the system's order.
[[nodiscard]] std::expected<std::vector<std::string>, std::error_code> list_directory(
    const std::string& path);

// Creates one folder (permissions 0777 as the file creation mask allows); its parent must
// exist. An entry already there is an error that `is_already_exists` recognises.
std::error_code create_directory(const std::string& path);

// A folder held open, so that what is done below it by name stays below it even when paths
// around it change. Names are single entries: no separator, not "." or "..". A link (on
// Windows a name-surrogate reparse point: a symbolic link or a junction) is never followed
// where a name is resolved below a Folder.
// POSIX: a descriptor, and every entry reached relative to it. Windows: a handle held without
// delete sharing, so the folder can be neither renamed nor removed while it is open, and each
// entry opened below it is checked not to be a link before it is used.
class Folder {
 public:
  // Opens the folder at `path`; links on the way to it are followed.
  [[nodiscard]] static std::expected<Folder, std::error_code> open(const std::string& path);

  // Opens the folder `name` in this one. A link there is refused with `link_refused_error()`,
  // a file with `not_a_folder_error()`.
  [[nodiscard]] std::expected<Folder, std::error_code> open_folder(std::string_view name) const;
  // Creates the folder `name` in this one; an entry already there is `is_already_exists`.
  std::error_code create_folder(std::string_view name) const;
  // About the entry `name`; a link is described as itself.
  [[nodiscard]] std::expected<FileInfo, std::error_code> entry_info(std::string_view name) const;
  // Creates the file `name`, which must not exist yet (a link there included), for writing.
  [[nodiscard]] std::expected<File, std::error_code> create_file(
      std::string_view name, std::uint32_t permissions = 0666) const;
  // Renames `from` to `to` within this folder, replacing a file at `to`.
  std::error_code rename(std::string_view from, std::string_view to) const;
  // Removes the entry `name`, which is no folder; a link goes as the link.
  std::error_code remove_file(std::string_view name) const;

  // The entries, without "." and "..", in the system's order, each with its kind as the entry
  // itself is (a link is FileKind::symlink).
  struct Entry {
    std::string name;
    FileKind kind = FileKind::other;
  };
  [[nodiscard]] std::expected<std::vector<Entry>, std::error_code> entries() const;

  Folder() = default;

  bool is_open() const { return handle_.valid(); }

 private:
  friend struct FolderAccess;
  Folder(UniqueHandle handle, std::string path)
      : handle_(std::move(handle)), path_(std::move(path)) {}
  UniqueHandle handle_;
  std::string path_;  // Windows: names below are reached through it while the handle holds it
};

// The errors the layer answers for an entry of the wrong kind, as the system would name them:
// a link that is not followed (POSIX ELOOP), a file where a folder was expected (ENOTDIR) and
// a folder where a file was expected (EISDIR); on Windows the closest system codes.
std::error_code link_refused_error();
std::error_code not_a_folder_error();
std::error_code is_a_folder_error();
// An entry of that name is already there.
bool is_already_exists(const std::error_code& code);
// The entry itself is missing (POSIX ENOENT; Windows: file or path not found), as opposed to
// `is_not_found`, which also covers a path that runs through a file.
bool is_missing(const std::error_code& code);

// Renames `from` to `to`, replacing a file at `to` (on POSIX also an empty folder when `from`
// is one). Never copies: between file systems it fails, and `is_cross_device` says so.
std::error_code rename_replace(const std::string& from, const std::string& to);
// Removes an entry that is no folder; a link goes as the link. On Windows a read-only file
// loses the attribute first, so it goes as on POSIX, where only the folder's rights count.
std::error_code remove_file(const std::string& path);
// Removes an empty folder (read-only on Windows included).
std::error_code remove_directory(const std::string& path);
// Sets the permission bits of the entry at `path`, links followed.
std::error_code set_permissions(const std::string& path, std::uint32_t permissions);
// Creates a link at `link` that leads to `target`, which is stored as given.
std::error_code create_symlink(const std::string& target, const std::string& link);

// Copies the file at `from` (links followed) to `to`, which must not exist yet: its bytes, its
// permissions and its modification time. A pipe, socket or device is refused with
// FileFault::special_file before anything is created; a partly written copy is removed.
// `synced` also writes the copy to the disk before answering. Windows: the system's copy
// (CopyFileExW), which brings the attributes along; a read-only copy is not synced.
std::error_code copy_file_new(const std::string& from, const std::string& to, bool synced);
// Copies the file at `from` over whatever file is at `to`. POSIX: through a new file beside
// `to` that is renamed onto it, so `to` holds the old or the whole new content at any moment.
// Windows: the system's copy (CopyFileExW without flags), which replaces the file at `to`.
std::error_code copy_file_replacing(const std::string& from, const std::string& to);

// Faults the layer finds itself where a system error code is expected.
enum class FileFault {
  // A pipe, socket or device: reading one could wait forever or never end, and it holds no
  // content that a copy could carry.
  special_file = 1,
};
std::error_code make_error_code(FileFault fault);
// Whether `code` is one of the FileFault codes, whose texts are fixed and carry no number.
bool is_file_fault(const std::error_code& code);

// A missing entry, or a path that runs through something that is no folder (Windows: file,
// path, drive, network path or network name not found).
bool is_not_found(const std::error_code& code);
// A rename that failed only because it would cross file systems.
bool is_cross_device(const std::error_code& code);

}  // namespace quarvel::platform

template <>
struct std::is_error_code_enum<quarvel::platform::FileFault> : std::true_type {};
