/*
 * Wraps the POSIX file calls so that system failures come back as values built from errno. File
 * works on one open descriptor; Folder holds a directory descriptor and reaches entries by single
 * names relative to it, so it stays with the same directory even if its path is renamed. Some path
 * functions build on these two: copy_file_replacing copies to a temporary neighbour through
 * copy_file_new and then renames that over the target. The predicates at the end sort the
 * resulting codes for callers.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace quarvel::platform {
namespace {

std::error_code errno_code(int err) {
  return {err, std::system_category()};
}

// Call it straight after the call that failed, since any library call in between may overwrite
// errno.
std::error_code last_errno() {
  return errno_code(errno);
}

// write may take fewer bytes than offered, so the loop goes on with the rest: of 10 bytes with 4
// taken, data moves on by 4 and size drops to 6. On an error the bytes already taken stay written.
// Empty input makes no call and succeeds.
std::error_code write_all_fd(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // EINTR means a signal came before any byte was taken, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_errno();
    // Zero bytes taken from a non-empty request sets no errno and could repeat for ever, so it is
    // reported as an I/O error.
    if (n == 0) return errno_code(EIO);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

FileTime time_of(const struct timespec& t) {
  return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.kind = kind_of(st.st_mode);
  info.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the
  // file type: mode 0100644 becomes 0644.
  info.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
  info.owner = {static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid)};
  info.accessed = time_of(st.st_atim);
  info.modified = time_of(st.st_mtim);
  info.changed = time_of(st.st_ctim);
  // Device and inode number are needed together, because inode numbers repeat across file systems.
  info.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return info;
}

}  // namespace

struct FileAccess {
  // Pass the result of an open call directly: for a negative descriptor the error is read from
  // errno here.
  [[nodiscard]] static std::expected<File, std::error_code> checked(int fd) {
    if (fd < 0) return std::unexpected(last_errno());
    return File(UniqueHandle(fd));
  }
};

std::expected<void, AppendError> append_to_file(const std::string& path, std::string_view bytes) {
  using Stage = AppendError::Stage;
  // O_APPEND places each write at the current end, even when another process has appended
  // meanwhile. The umask takes its bits out of 0666, so a umask of 022 creates the file as 0644.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(AppendError{Stage::open, last_errno()});
  std::error_code ec = write_all_fd(fd, bytes.data(), bytes.size());
  // Some file systems report a failed write only at close, so its result counts too, under
  // Stage::write. An earlier write error is kept, being the first cause.
  if (::close(fd) != 0 && !ec) ec = last_errno();
  if (ec) return std::unexpected(AppendError{Stage::write, ec});
  return {};
}

// Kind and size are taken from the open descriptor, so they belong to the file that is read even
// if the path is replaced meanwhile. Wait::refused keeps the open from hanging on a FIFO, which is
// then turned away as not_regular.
std::expected<std::string, ReadFileError> read_regular_file(const std::string& path,
                                                            std::size_t max_bytes) {
  using Kind = ReadFileError::Kind;
  auto file = File::open_read(path, File::Wait::refused);
  if (!file) return std::unexpected(ReadFileError{Kind::system, file.error()});
  auto info = file->info();
  if (!info) return std::unexpected(ReadFileError{Kind::system, info.error()});
  if (info->kind == FileKind::directory)
    return std::unexpected(ReadFileError{Kind::system, errno_code(EISDIR)});
  if (info->kind != FileKind::regular) return std::unexpected(ReadFileError{Kind::not_regular, {}});
  const auto too_large = [max_bytes] {
    return std::unexpected(ReadFileError{Kind::too_large, {}, max_bytes});
  };
  // The size is known before reading; the loop still stops at the cap for a file that grows.
  if (info->size > max_bytes) return too_large();
  std::string text;
  text.reserve(static_cast<std::size_t>(info->size));
  char chunk[8192];
  for (;;) {
    auto n = file->read(chunk, sizeof chunk);
    if (!n) return std::unexpected(ReadFileError{Kind::system, n.error()});
    // Only a read of zero bytes ends the loop. The size from info() merely sizes the reserve, so a
    // file that reports 0 but has contents is still read.
    if (*n == 0) break;
    text.append(chunk, *n);
    // A file of exactly max_bytes passes. The check follows each chunk, so text exceeds the cap by
    // at most 8192 bytes before it is dropped.
    if (text.size() > max_bytes) return too_large();
  }
  return text;
}

// ---------------------------------------------------------------------------------------------

std::expected<FileInfo, std::error_code> file_info(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_errno());
  return info_of(st);
}

// lstat describes a symbolic link itself, where file_info reports on the link's target.
std::expected<FileInfo, std::error_code> link_info(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_errno());
  return info_of(st);
}

FileOwner effective_owner() {
  return {static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid())};
}

std::expected<File, std::error_code> File::open_read(const std::string& path, Wait wait,
                                                     Links links) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int flags = wait == Wait::refused ? O_NONBLOCK | O_NOCTTY : 0;
  // O_NOFOLLOW applies to the last path component alone; links among the folders before it are
  // still followed.
  if (links == Links::refused) flags |= O_NOFOLLOW;
  return FileAccess::checked(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
}

// O_EXCL makes the check and the creation one step: if anything is at the path, even a dangling
// link, the call fails with EEXIST, which is_already_exists recognises.
std::expected<File, std::error_code> File::create_new(const std::string& path,
                                                      std::uint32_t permissions) {
  return FileAccess::checked(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                    static_cast<mode_t>(permissions)));
}

std::expected<File, std::error_code> File::open_append(const std::string& path) {
  return FileAccess::checked(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
}

// An existing file is emptied by the open itself, before any new data is written.
std::expected<File, std::error_code> File::create_truncate(const std::string& path) {
  return FileAccess::checked(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

std::expected<std::size_t, std::error_code> File::read(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_.get()), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A descriptor opened with O_NONBLOCK gives EAGAIN when, say, a FIFO has no data yet; the
    // caller sees 0, the same as at the end of the file.
    if (errno == EAGAIN) return 0;
    return std::unexpected(last_errno());
  }
}

std::error_code File::write_all(const void* data, std::size_t size) {
  return write_all_fd(static_cast<int>(handle_.get()), static_cast<const char*>(data), size);
}

// pread takes its own offset and leaves the descriptor's position alone, so it can be mixed with
// read(). It may return fewer bytes than asked for, and returns 0 at or past the end of the file.
std::expected<std::size_t, std::error_code> File::read_at(std::uint64_t offset, void* buffer,
                                                          std::size_t size) {
  for (;;) {
    const ssize_t n =
        ::pread(static_cast<int>(handle_.get()), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_errno());
  }
}

// Pointer, offset and size must advance together after a partial write: 10 bytes for offset 100
// with 4 taken leave 6 bytes for offset 104.
std::error_code File::write_all_at(std::uint64_t offset, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n =
        ::pwrite(static_cast<int>(handle_.get()), p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_errno();
    if (n == 0) return errno_code(EIO);
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<FileInfo, std::error_code> File::info() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_.get()), &st) != 0) return std::unexpected(last_errno());
  return info_of(st);
}

// fsync covers this file's data and metadata, but not the folder entry that names it.
std::error_code File::sync() {
  return ::fsync(static_cast<int>(handle_.get())) == 0 ? std::error_code{} : last_errno();
}

// Unlike the mode given at creation, these bits are not cut by the umask.
std::error_code File::set_permissions(std::uint32_t permissions) {
  return ::fchmod(static_cast<int>(handle_.get()), static_cast<mode_t>(permissions & 07777)) == 0
             ? std::error_code{}
             : last_errno();
}

// Call this before set_permissions when both are wanted, because a change of owner can clear the
// set-user-ID and set-group-ID bits.
std::error_code File::set_owner(FileOwner owner) {
  return ::fchown(static_cast<int>(handle_.get()), static_cast<uid_t>(owner.user),
                  static_cast<gid_t>(owner.group)) == 0
             ? std::error_code{}
             : last_errno();
}

std::error_code File::set_times(FileTime accessed, FileTime modified) {
  // futimens expects the access time first and the modification time second.
  const struct timespec times[2] = {
      {static_cast<time_t>(accessed.seconds), static_cast<long>(accessed.nanoseconds)},
      {static_cast<time_t>(modified.seconds), static_cast<long>(modified.nanoseconds)}};
  return ::futimens(static_cast<int>(handle_.get()), times) == 0 ? std::error_code{} : last_errno();
}

// ---------------------------------------------------------------------------------------------

std::expected<std::vector<std::string>, std::error_code> list_directory(const std::string& path) {
  auto folder = Folder::open(path);
  if (!folder) return std::unexpected(folder.error());
  auto entries = folder->entries();
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  // The names keep the order in which the system listed them, which need not be sorted.
  for (auto& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

// An existing target is replaced in one step, so others see either the old file or the new one.
// Across file systems the call fails with EXDEV, which is_cross_device recognises.
std::error_code rename_replace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_errno();
}

std::error_code remove_file(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? std::error_code{} : last_errno();
}

std::error_code remove_directory(const std::string& path) {
  return ::rmdir(path.c_str()) == 0 ? std::error_code{} : last_errno();
}

std::error_code set_permissions(const std::string& path, std::uint32_t permissions) {
  return ::chmod(path.c_str(), static_cast<mode_t>(permissions & 07777)) == 0 ? std::error_code{}
                                                                              : last_errno();
}

// The target is stored as text and need not exist; a relative one is resolved from the link's
// folder, not from the current one.
std::error_code create_symlink(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0 ? std::error_code{} : last_errno();
}

std::error_code copy_file_new(const std::string& from, const std::string& to, bool synced) {
  auto in = File::open_read(from, File::Wait::refused);
  if (!in) return in.error();
  auto st = in->info();
  if (!st) return st.error();
  if (st->kind == FileKind::directory) return errno_code(EISDIR);
  if (st->kind != FileKind::regular) return FileFault::special_file;
  // This mode is provisional, since the umask cuts it: a source of 0444 asks for 0644 here, and
  // set_permissions asks for 0444 once the data is in.
  auto out = File::create_new(to, st->permissions | 0200);
  if (!out) return out.error();
  std::error_code ec;
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = in->read(buf.data(), buf.size());
    if (!n) {
      ec = n.error();
      break;
    }
    if (*n == 0) break;
    ec = out->write_all(buf.data(), *n);
    if (ec) break;
  }
  // The times must follow the last write, which would move the modification time again. A failure
  // to set times or permissions is ignored and the copy stands. The sync comes last so that it
  // covers both.
  if (!ec) {
    (void)out->set_times(st->accessed, st->modified);
    (void)out->set_permissions(st->permissions);
    if (synced) ec = out->sync();
  }
  if (auto closed = out->close(); closed && !ec) ec = closed;
  // This is reached only after create_new has made the file, so a file that was at `to` beforehand
  // is not removed.
  if (ec) (void)remove_file(to);
  return ec;
}

std::error_code copy_file_replacing(const std::string& from, const std::string& to) {
  // The new file lies beside `to`, so the rename never crosses a file system.
  static std::atomic<std::uint64_t> counter{0};
  const auto cut = to.find_last_of('/');
  const std::string folder = cut == std::string::npos ? std::string() : to.substr(0, cut + 1);
  const std::string name = cut == std::string::npos ? to : to.substr(cut + 1);
  const auto ns = std::chrono::system_clock::now().time_since_epoch().count();
  // For "/a/b.txt" this gives "/a/.b.txt.PID.NS.N.tmp". The process id separates processes, and
  // the counter separates copies within one process that read the same clock value.
  const std::string temp = folder + "." + name + "." + std::to_string(::getpid()) + "." +
                           std::to_string(ns) + "." + std::to_string(counter++) + ".tmp";
  // The copy is not synced to disk. copy_file_new removes its own partial file, so only a failed
  // rename leaves a temporary file to delete.
  if (auto ec = copy_file_new(from, temp, false)) return ec;
  if (auto ec = rename_replace(temp, to)) {
    (void)remove_file(temp);
    return ec;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Folders held by descriptor: every entry below one is reached relative to it.

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// One entry: the system stops at a NUL, and a separator would reach past the folder.
bool valid_entry_name(std::string_view name) {
  // The explicit length 2 keeps the NUL in the searched set; without it the view would end after
  // the slash. "a" passes, while "..", "a/b" and the empty name fail.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

struct FolderAccess {
  static Folder make(int fd) { return Folder(UniqueHandle(fd), {}); }
};

std::error_code create_directory(const std::string& path) {
  return ::mkdir(path.c_str(), 0777) == 0 ? std::error_code{} : last_errno();
}

std::expected<Folder, std::error_code> Folder::open(const std::string& path) {
  const int fd = ::open(path.c_str(), kFolderFlags);
  if (fd < 0) return std::unexpected(last_errno());
  return FolderAccess::make(fd);
}

// A link is refused instead of followed, so a walk down from folder to folder does not leave the
// tree through one.
std::expected<Folder, std::error_code> Folder::open_folder(std::string_view name) const {
  if (!valid_entry_name(name)) return std::unexpected(errno_code(EINVAL));
  const std::string n(name);
  const int at = static_cast<int>(handle_.get());
  const int fd = ::openat(at, n.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd >= 0) return FolderAccess::make(fd);
  // Saved because the fstatat call below may overwrite errno.
  const int err = errno;
  if (err != ENOTDIR && err != ELOOP) return std::unexpected(errno_code(err));
  // O_NOFOLLOW answers ELOOP for a link and ENOTDIR for a file, but some systems answer
  // ENOTDIR for a link too: ask what the entry is.
  struct stat st {};
  if (::fstatat(at, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(link_refused_error());
  return std::unexpected(not_a_folder_error());
}

std::error_code Folder::create_folder(std::string_view name) const {
  if (!valid_entry_name(name)) return errno_code(EINVAL);
  const std::string n(name);
  return ::mkdirat(static_cast<int>(handle_.get()), n.c_str(), 0777) == 0 ? std::error_code{}
                                                                          : last_errno();
}

std::expected<FileInfo, std::error_code> Folder::entry_info(std::string_view name) const {
  if (!valid_entry_name(name)) return std::unexpected(errno_code(EINVAL));
  const std::string n(name);
  struct stat st {};
  if (::fstatat(static_cast<int>(handle_.get()), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_errno());
  return info_of(st);
}

std::expected<File, std::error_code> Folder::create_file(std::string_view name,
                                                         std::uint32_t permissions) const {
  if (!valid_entry_name(name)) return std::unexpected(errno_code(EINVAL));
  const std::string n(name);
  return FileAccess::checked(::openat(static_cast<int>(handle_.get()), n.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                      static_cast<mode_t>(permissions)));
}

// Both names lie in this folder; an existing `to` is replaced, as in rename_replace.
std::error_code Folder::rename(std::string_view from, std::string_view to) const {
  if (!valid_entry_name(from) || !valid_entry_name(to)) return errno_code(EINVAL);
  const std::string f(from), t(to);
  const int at = static_cast<int>(handle_.get());
  return ::renameat(at, f.c_str(), at, t.c_str()) == 0 ? std::error_code{} : last_errno();
}

// With flags 0 unlinkat does not take away folders, and a link goes without its target being
// touched.
std::error_code Folder::remove_file(std::string_view name) const {
  if (!valid_entry_name(name)) return errno_code(EINVAL);
  const std::string n(name);
  return ::unlinkat(static_cast<int>(handle_.get()), n.c_str(), 0) == 0 ? std::error_code{}
                                                                        : last_errno();
}

std::expected<std::vector<Folder::Entry>, std::error_code> Folder::entries() const {
  // The listing gets a descriptor of its own: reading moves it, and closedir closes it.
  const int fd = ::openat(static_cast<int>(handle_.get()), ".", kFolderFlags);
  if (fd < 0) return std::unexpected(last_errno());
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_code(err));
  }
  std::vector<Entry> out;
  int read_err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const struct dirent* e = ::readdir(dir);
    if (!e) {
      read_err = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    Entry entry{e->d_name, FileKind::other};
    switch (e->d_type) {
      case DT_REG:
        entry.kind = FileKind::regular;
        break;
      case DT_DIR:
        entry.kind = FileKind::directory;
        break;
      case DT_LNK:
        entry.kind = FileKind::symlink;
        break;
      case DT_UNKNOWN: {
        // Some file systems do not say in the listing.
        struct stat st {};
        // If this fails, for instance because the entry has gone meanwhile, the entry stays in the
        // list as FileKind::other.
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
          entry.kind = info_of(st).kind;
        break;
      }
      default:
        break;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  // A failure part way drops the entries gathered so far, so a caller does not take a partial list
  // for the whole.
  if (read_err != 0) return std::unexpected(errno_code(read_err));
  return out;
}

std::error_code link_refused_error() {
  return errno_code(ELOOP);
}

std::error_code not_a_folder_error() {
  return errno_code(ENOTDIR);
}

std::error_code is_a_folder_error() {
  return errno_code(EISDIR);
}

// The category is compared as well, because the same number in another category can mean a
// different error.
bool is_already_exists(const std::error_code& code) {
  return code.category() == std::system_category() && code.value() == EEXIST;
}

bool is_missing(const std::error_code& code) {
  return code.category() == std::system_category() && code.value() == ENOENT;
}

// ENOTDIR counts here, unlike in is_missing: looking up "a/b" where "a" is a plain file gives it.
bool is_not_found(const std::error_code& code) {
  return code.category() == std::system_category() &&
         (code.value() == ENOENT || code.value() == ENOTDIR);
}

bool is_cross_device(const std::error_code& code) {
  return code.category() == std::system_category() && code.value() == EXDEV;
}

}  // namespace quarvel::platform
