#include "plugins/misc/src/copy_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/io_error.h"
#include "common/path_parts.h"
#include "platform/file_swap.h"
#include "plugins/misc/src/fs_commands.h"

namespace quarvel::misc {
namespace {

namespace fs = std::filesystem;
using common::IoError;

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

std::error_code write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// A name beside `path` in the same folder, so renaming between the two never crosses a file
// system.
std::string sibling_name(const std::string& path, const char* suffix) {
  static std::atomic<unsigned> counter{0};
  auto name = common::path_file_name(path).value_or("entry");
  auto parent = common::path_parent(path).value_or("");
  auto ns = std::chrono::system_clock::now().time_since_epoch().count();
  return common::path_join(parent, "." + name + "." + std::to_string(::getpid()) + "." +
                                       std::to_string(ns) + "." + std::to_string(counter++) +
                                       suffix);
}

// Copies the bytes, mode and modification time of one file (links followed) to a new file at
// `to`, which must not exist. A partly written copy is removed. Pipes, sockets and devices are
// refused: opening a pipe for reading waits for a writer, and a device may never end.
std::error_code copy_new_file(const std::string& from, const std::string& to, bool durable) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (in < 0) return errno_code(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return errno_code(e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(in);
    return errno_code(EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return common::FileError::special_file;
  }
  int out =
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (st.st_mode & 07777) | S_IWUSR);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return errno_code(e);
  }
  std::error_code ec;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = errno_code(errno);
      break;
    }
    if (n == 0) break;
    if ((ec = write_all(out, buf.data(), static_cast<std::size_t>(n)))) break;
  }
  if (!ec) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    ::fchmod(out, st.st_mode & 07777);
    if (durable && ::fsync(out) != 0) ec = errno_code(errno);
  }
  if (::close(out) != 0 && !ec) ec = errno_code(errno);
  ::close(in);
  if (ec) ::unlink(to.c_str());
  return ec;
}

// Replaces `to` with a copy of `from`: the copy is made beside `to` and renamed over it, so a
// failed copy leaves the old file whole. Copying a file onto itself leaves it unchanged.
std::error_code copy_replacing(const std::string& from, const std::string& to) {
  std::string temp = sibling_name(to, ".tmp");
  if (auto ec = copy_new_file(from, temp, false)) return ec;
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return errno_code(e);
  }
  return {};
}

using DirId = std::pair<dev_t, ino_t>;

std::error_code copy_tree(const std::string& src, const std::string& target,
                          std::set<DirId>& ancestors) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return errno_code(errno);
  DirId id{st.st_dev, st.st_ino};
  if (!ancestors.insert(id).second) return errno_code(ELOOP);

  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return ec;
  DIR* dir = ::opendir(src.c_str());
  if (!dir) return errno_code(errno);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) ec = errno_code(errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string from = common::path_join(src, e->d_name);
    std::string to = common::path_join(target, e->d_name);
    struct stat entry {};
    if (::stat(from.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode)) {
      ec = copy_tree(from, to, ancestors);
    } else {
      ::unlink(to.c_str());
      ec = copy_new_file(from, to, true);
    }
    if (ec) break;
  }
  ::closedir(dir);
  ancestors.erase(id);
  return ec;
}

bool same_entry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `dest` lies inside the folder `src` (or is it), with links in dest's existing part
// resolved.
bool inside(const std::string& src, const std::string& dest) {
  std::error_code ec1, ec2;
  fs::path s = fs::canonical(src, ec1);
  fs::path d = fs::weakly_canonical(fs::absolute(dest), ec2);
  if (ec1 || ec2) return false;
  auto si = s.begin();
  auto di = d.begin();
  for (; si != s.end(); ++si, ++di) {
    if (di == d.end() || *si != *di) return false;
  }
  return true;
}

void append_utf8_escaped(std::string& out, char32_t c, std::string_view raw) {
  auto hex = [&](char32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(v));
    out += buf;
  };
  switch (c) {
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '"':
      out += "\\\"";
      return;
    default:
      break;
  }
  bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  bool invisible = c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
                   (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
                   (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000;
  bool combining = (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
                   (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
                   (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xFE00 && c <= 0xFE0F);
  if (control || invisible || combining) {
    hex(c);
  } else {
    out += raw;
  }
}

}  // namespace

std::string quoted_path(const std::string& path) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(path.data());
  std::size_t i = 0;
  while (i < path.size()) {
    unsigned char b = s[i];
    std::size_t len = b < 0x80                   ? 1
                      : (b >= 0xC2 && b <= 0xDF) ? 2
                      : (b >= 0xE0 && b <= 0xEF) ? 3
                      : (b >= 0xF0 && b <= 0xF4) ? 4
                                                 : 0;
    bool ok = len > 0 && i + len <= path.size();
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    if (ok && len > 1) {
      char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
      ++i;
      continue;
    }
    append_utf8_escaped(out, c, path.substr(i, len));
    i += len;
  }
  out += '"';
  return out;
}

std::error_code copy_dir_recursive(const std::string& src, const std::string& target) {
  std::set<DirId> ancestors;
  return copy_tree(src, target, ancestors);
}

std::expected<std::string, std::string> copy_file(const std::string& src,
                                                  const std::string& dest_dir) {
  struct stat st {};
  if (nul_in_path(src) || ::stat(src.c_str(), &st) != 0)
    return std::unexpected("Source file does not exist: " + src);
  auto name = common::path_file_name(src);
  if (!name) return std::unexpected("Failed to extract filename from: " + src);
  if (!dest_dir.empty()) {
    auto failed = [&](const IoError& err) {
      return std::unexpected("Failed to create destination directory " + dest_dir + ": " +
                             err.to_string());
    };
    if (auto err = nul_in_path(dest_dir)) return failed(*err);
    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    if (ec) return failed(ec);
  }
  std::string dest = common::path_join(dest_dir, *name);
  if (auto ec = copy_replacing(src, dest))
    return std::unexpected("Failed to copy file " + src + " -> " + quoted_path(dest) + ": " +
                           IoError(ec).to_string());
  return dest;
}

std::expected<void, std::string> move_path(const std::string& src, const std::string& dest) {
  struct stat src_st {};
  // The source is taken as it is: a link moves as a link, never as what it points to.
  if (nul_in_path(src) || ::lstat(src.c_str(), &src_st) != 0)
    return std::unexpected("Source path does not exist: " + src);
  const bool src_is_dir = S_ISDIR(src_st.st_mode);
  // Such a dest names nothing that could be removed or renamed onto, so the copy is what fails.
  if (auto err = nul_in_path(dest))
    return std::unexpected(
        std::string(src_is_dir ? "Failed to copy directory: " : "Failed to copy file: ") +
        err->to_string());

  struct stat dest_st {};
  bool dest_exists = ::lstat(dest.c_str(), &dest_st) == 0;
  if (dest_exists && same_entry(src_st, dest_st)) return {};
  if (src_is_dir && inside(src, dest))
    return std::unexpected("Failed to move directory " + src + " into itself: " + dest);

  auto dest_error = [&](bool dir, std::error_code ec) {
    return std::unexpected(std::string(dir ? "Failed to remove destination directory "
                                           : "Failed to remove destination file ") +
                           dest + ": " + IoError(ec).to_string());
  };

  if (::rename(src.c_str(), dest.c_str()) == 0) return {};
  int rename_err = errno;

  // What is at dest goes aside first and is only deleted once the new content is in place.
  std::optional<std::string> aside;
  bool aside_is_dir = dest_exists && S_ISDIR(dest_st.st_mode);
  auto park = [&]() -> std::error_code {
    std::string name = sibling_name(dest, ".old");
    if (::rename(dest.c_str(), name.c_str()) != 0) return errno_code(errno);
    aside = name;
    return {};
  };
  auto restore = [&] {
    if (aside) ::rename(aside->c_str(), dest.c_str());
  };
  auto let_go = [&]() -> std::expected<void, std::string> {
    if (!aside) return {};
    if (auto ec = remove_tree(*aside)) return dest_error(aside_is_dir, ec);
    return {};
  };

  if (dest_exists && rename_err != EXDEV) {
    // Swapped in one step, dest is never missing, even if the process dies right after; the
    // old content is then at src's path and is removed last.
    if (platform::exchange_entries(src, dest) == 0) {
      aside = src;
      return let_go();
    }
    if (auto ec = park()) return dest_error(aside_is_dir, ec);
    if (::rename(src.c_str(), dest.c_str()) == 0) return let_go();
  }
  if (src_is_dir && rename_err == ENOENT && !dest_exists) {
    if (auto parent = common::path_parent(dest); parent && !parent->empty()) {
      std::error_code ec;
      fs::create_directories(*parent, ec);
      if (!ec && ::rename(src.c_str(), dest.c_str()) == 0) return {};
    }
  }

  // Across file systems: copy into a new entry beside dest, swap it in, then let the source go.
  std::string staging = sibling_name(dest, ".tmp");
  if (src_is_dir) {
    if (auto parent = common::path_parent(dest); parent && !parent->empty()) {
      std::error_code ec;
      fs::create_directories(*parent, ec);
    }
    if (auto ec = copy_dir_recursive(src, staging)) {
      remove_tree(staging);
      restore();
      return std::unexpected("Failed to copy directory: " + IoError(ec).to_string());
    }
  } else {
    std::error_code ec;
    if (S_ISLNK(src_st.st_mode)) {
      std::error_code read_ec;
      auto target = fs::read_symlink(src, read_ec);
      ec = read_ec ? read_ec
                   : (::symlink(target.c_str(), staging.c_str()) == 0 ? std::error_code{}
                                                                      : errno_code(errno));
    } else {
      ec = copy_new_file(src, staging, true);
    }
    if (ec) {
      restore();
      return std::unexpected("Failed to copy file: " + IoError(ec).to_string());
    }
  }

  bool swapped = false;
  if (!aside && ::lstat(dest.c_str(), &dest_st) == 0) {
    aside_is_dir = S_ISDIR(dest_st.st_mode);
    if (platform::exchange_entries(staging, dest) == 0) {
      aside = staging;
      swapped = true;
    } else if (auto ec = park()) {
      remove_tree(staging);
      return dest_error(aside_is_dir, ec);
    }
  }
  if (!swapped && ::rename(staging.c_str(), dest.c_str()) != 0) {
    auto ec = errno_code(errno);
    remove_tree(staging);
    restore();
    return std::unexpected(
        std::string(src_is_dir ? "Failed to copy directory: " : "Failed to copy file: ") +
        IoError(ec).to_string());
  }
  if (auto r = let_go(); !r) return r;

  if (src_is_dir) {
    if (auto ec = remove_tree(src))
      return std::unexpected("Failed to remove source directory: " + IoError(ec).to_string());
  } else if (::unlink(src.c_str()) != 0) {
    return std::unexpected("Failed to remove source file: " +
                           IoError::from_errno(errno).to_string());
  }
  return {};
}

}  // namespace quarvel::misc
