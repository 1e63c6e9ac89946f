#include "plugins/misc/src/fs_commands.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/io_error.h"
#include "common/path_parts.h"
#include "common/utf8.h"
#include "platform/known_folders.h"

namespace quarvel::misc {
namespace {

namespace fs = std::filesystem;
using common::IoError;

std::expected<struct stat, IoError> stat_following(const std::string& path) {
  if (auto err = nul_in_path(path)) return std::unexpected(*err);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return st;
}

std::expected<struct stat, IoError> stat_link(const std::string& path) {
  if (auto err = nul_in_path(path)) return std::unexpected(*err);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return st;
}

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

std::optional<IoError> create_dirs(const std::string& path) {
  if (path.empty()) return std::nullopt;
  if (auto err = nul_in_path(path)) return err;
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return IoError(ec);
  return std::nullopt;
}

}  // namespace

std::optional<IoError> nul_in_path(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  return IoError::fixed("path contains a NUL character");
}

std::error_code remove_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_code(errno);
  if (!S_ISDIR(st.st_mode))
    return ::unlink(path.c_str()) == 0 ? std::error_code{} : errno_code(errno);

  const mode_t needed = S_IRUSR | S_IWUSR | S_IXUSR;
  if ((st.st_mode & needed) != needed) ::chmod(path.c_str(), (st.st_mode & 07777) | needed);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return errno_code(errno);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  int read_err = errno;
  ::closedir(dir);
  if (read_err != 0) return errno_code(read_err);
  for (const auto& name : names) {
    if (auto ec = remove_tree(common::path_join(path, name));
        ec && ec != std::errc::no_such_file_or_directory)
      return ec;
  }
  return ::rmdir(path.c_str()) == 0 ? std::error_code{} : errno_code(errno);
}

std::expected<std::vector<std::string>, std::string> list_dir(const std::string& path) {
  if (auto err = nul_in_path(path))
    return std::unexpected("Failed to read directory " + path + ": " + err->to_string());
  DIR* dir = ::opendir(path.c_str());
  if (!dir)
    return std::unexpected("Failed to read directory " + path + ": " +
                           IoError::from_errno(errno).to_string());
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Names that are not valid text cannot travel in a JSON answer.
    if (!common::is_valid_utf8(name)) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

bool path_exists(const std::string& path) {
  return stat_following(path).has_value();
}

std::expected<std::string, std::string> get_path_kind(const std::string& path) {
  auto st = stat_following(path);
  if (!st) {
    if (st.error().is_not_found()) return "missing";
    return std::unexpected("Failed to stat path " + path + ": " + st.error().to_string());
  }
  return S_ISDIR(st->st_mode) ? "directory" : "file";
}

std::expected<std::uint64_t, std::string> get_file_size(const std::string& path) {
  auto st = stat_following(path);
  if (!st) {
    if (st.error().is_not_found()) return 0;
    return std::unexpected("Failed to get file metadata " + path + ": " + st.error().to_string());
  }
  return static_cast<std::uint64_t>(st->st_size);
}

std::expected<void, std::string> ensure_dir(const std::string& path) {
  if (auto err = create_dirs(path))
    return std::unexpected("Failed to create directory " + path + ": " + err->to_string());
  return {};
}

std::expected<void, std::string> remove_path(const std::string& path) {
  auto st = stat_link(path);
  if (!st) {
    if (st.error().is_not_found()) return {};
    return std::unexpected("Failed to remove path " + path + ": " + st.error().to_string());
  }
  if (S_ISDIR(st->st_mode)) {
    if (auto ec = remove_tree(path))
      return std::unexpected("Failed to remove directory " + path + ": " + IoError(ec).to_string());
    return {};
  }
  if (::unlink(path.c_str()) != 0)
    return std::unexpected("Failed to remove file " + path + ": " +
                           IoError::from_errno(errno).to_string());
  return {};
}

std::expected<void, std::string> open_path(const std::string& path, std::optional<bool> create,
                                           const platform::Opener& opener) {
  if (create.value_or(false) && !stat_following(path)) {
    if (auto err = create_dirs(path))
      return std::unexpected("Failed to create directory " + path + ": " + err->to_string());
  }
  auto st = stat_following(path);
  if (st && S_ISDIR(st->st_mode)) {
    if (auto ec = opener.open_folder(path))
      return std::unexpected("Failed to open folder " + path + ": " + IoError(ec).to_string());
    return {};
  }
  // Only existing entries are handed on: a web address or other text is no path here.
  auto again = stat_following(path);
  if (!again)
    return std::unexpected("Failed to open path " + path + ": " + again.error().to_string());
  if (auto ec = opener.open_with_default(path))
    return std::unexpected("Failed to open path " + path + ": " + IoError(ec).to_string());
  return {};
}

std::expected<void, std::string> reveal_in_dir(const std::string& path,
                                               const platform::Opener& opener) {
  auto fail = [&](const std::string& step) {
    return std::unexpected("Failed to reveal path " + path + ": " + step);
  };
  if (path.empty()) return fail("cannot make an empty path absolute");
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return fail(IoError(ec).to_string());
  abs = abs.lexically_normal();
  std::string abs_text = abs.string();
  while (abs_text.size() > 1 && abs_text.back() == '/') abs_text.pop_back();
  if (!stat_following(abs_text)) return fail("path doesn't exist");
  auto parent = common::path_parent(abs_text);
  if (!parent || parent->empty()) return fail("Path doesn't have a parent: " + abs_text);
  if (auto err = opener.reveal(abs_text)) return fail(IoError(err).to_string());
  return {};
}

std::expected<std::string, std::string> get_home_dir() {
  auto home = platform::home_dir();
  if (!home) return std::unexpected("Failed to resolve home directory");
  return *home;
}

}  // namespace quarvel::misc
