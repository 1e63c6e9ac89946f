#include "common/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/path_parts.h"
#include "common/utf8.h"

namespace quarvel::common {
namespace {

std::error_code errno_code(int err) {
  return {err, std::system_category()};
}

std::uint64_t nanos_since_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::string atomic_temp_name(std::string_view target, std::uint64_t pid, std::uint64_t nanos) {
  auto name = path_file_name(target);
  std::string base = (name && is_valid_utf8(*name)) ? *name : std::string("temp");
  return "." + base + "." + std::to_string(pid) + "." + std::to_string(nanos) + ".tmp";
}

AtomicWriteOps default_atomic_write_ops() {
  return {
      [](const std::string& from, const std::string& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      [](const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; },
  };
}

std::expected<void, AtomicWriteError> write_file_atomically(const std::string& target,
                                                            std::string_view bytes) {
  return write_file_atomically(target, bytes, default_atomic_write_ops());
}

std::expected<void, AtomicWriteError> write_file_atomically(const std::string& target,
                                                            std::string_view bytes,
                                                            const AtomicWriteOps& ops) {
  namespace fs = std::filesystem;
  auto fail = [](int err) { return std::unexpected(AtomicWriteError{errno_code(err), {}}); };

  auto name = path_file_name(target);
  auto parent = path_parent(target);
  if (parent && !parent->empty()) {
    std::error_code ec;
    fs::create_directories(*parent, ec);
    if (ec) return std::unexpected(AtomicWriteError{ec, {}});
  }

  std::string temp_name =
      atomic_temp_name(target, static_cast<std::uint64_t>(::getpid()), nanos_since_epoch());
  std::string temp =
      (name && parent) ? path_join(*parent, temp_name) : path_join(target, temp_name);

  // A replaced file keeps its mode and, where the system lets us, its owner: a private file
  // must not come back readable by everyone. The temporary file starts private so the new
  // content is never more open than the old one was.
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0666);
  if (fd < 0) return fail(errno);
  int err = 0;
  if (replacing) {
    // Changing the owner clears set-id bits, so the mode is applied after it. Only a
    // privileged process may give a file away; otherwise the writer keeps it.
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
      }
    }
    if (::fchmod(fd, existing.st_mode & 07777) != 0) err = errno;
  }
  if (err == 0) err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ops.remove_file(temp);
    return fail(err);
  }

  if (ops.rename(temp, target) == 0) return {};

  // A rename can be refused while the target is in use; removing it first and renaming again
  // gets through in that case.
  int removed = ops.remove_file(target);
  if (removed != 0 && removed != ENOENT) {
    ops.remove_file(temp);
    return fail(removed);
  }
  int renamed = ops.rename(temp, target);
  if (renamed == 0) return {};
  if (removed == 0) {
    return std::unexpected(AtomicWriteError{errno_code(renamed), temp});
  }
  ops.remove_file(temp);
  return fail(renamed);
}

}  // namespace quarvel::common
