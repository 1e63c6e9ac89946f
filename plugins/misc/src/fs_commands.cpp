/*
 * Answers questions about paths and creates, lists, removes, opens and reveals entries through the
 * platform layer. Paths arrive as UTF-8 text, and the stat helpers refuse an embedded NUL before
 * the system is asked. Queries follow links, while removal looks at the link itself. Failures
 * travel inside as IoError or std::error_code, and the commands turn them into text that names the
 * failed step.
 */
#include "plugins/misc/src/fs_commands.h"

#include <filesystem>

#include "common/io_error.h"
#include "common/path_parts.h"
#include "common/utf8.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"
#include "platform/path_text.h"

namespace quarvel::misc {
namespace {

namespace fs = std::filesystem;
using common::IoError;

using platform::FileInfo;
using platform::FileKind;

[[nodiscard]] std::expected<FileInfo, IoError> stat_following(const std::string& path) {
  if (auto err = nul_in_path(path)) return std::unexpected(*err);
  auto info = platform::file_info(path);
  if (!info) return std::unexpected(IoError(info.error()));
  return *info;
}

[[nodiscard]] std::expected<FileInfo, IoError> stat_link(const std::string& path) {
  if (auto err = nul_in_path(path)) return std::unexpected(*err);
  auto info = platform::link_info(path);
  if (!info) return std::unexpected(IoError(info.error()));
  return *info;
}

std::optional<IoError> create_dirs(const std::string& path) {
  // An empty path counts as done, so ensure_dir with an empty path succeeds without touching the
  // disk. For other paths a folder that already exists is no error either.
  if (path.empty()) return std::nullopt;
  if (auto err = nul_in_path(path)) return err;
  std::error_code ec;
  fs::create_directories(platform::path_from_utf8(path), ec);
  if (ec) return IoError(ec);
  return std::nullopt;
}

}  // namespace

std::optional<IoError> nul_in_path(std::string_view path) {
  // A std::string can hold a NUL, but C-string system calls stop at the first one: "a", NUL, "b"
  // would act on "a", a different entry.
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  return IoError::fixed("path contains a NUL character");
}

// Removes depth first, since a folder must be empty before remove_directory can take it. link_info
// keeps a link from being entered as the folder it points to. The path is not checked for NUL
// here; remove_path has done that through stat_link. The first real error ends the walk, with
// earlier entries already gone.
std::error_code remove_tree(const std::string& path) {
  auto info = platform::link_info(path);
  if (!info) return info.error();
  if (info->kind != FileKind::directory) return platform::remove_file(path);

  const std::uint32_t needed = 0700;
  // The owner needs read to list, and write and search to delete entries: 0555 becomes 0755. A
  // failed change is ignored because the listing or removal that follows reports what still blocks
  // it.
  if ((info->permissions & needed) != needed)
    (void)platform::set_permissions(path, info->permissions | needed);
  auto names = platform::list_directory(path);
  if (!names) return names.error();
  for (const auto& name : *names) {
    // An entry that vanished since the listing is what was wanted, so it does not stop the walk.
    if (auto ec = remove_tree(common::path_join(path, name)); ec && !platform::is_not_found(ec))
      return ec;
  }
  return platform::remove_directory(path);
}

std::expected<std::vector<std::string>, std::string> list_dir(const std::string& path) {
  if (auto err = nul_in_path(path))
    return std::unexpected("Failed to read directory " + path + ": " + err->to_string());
  auto entries = platform::list_directory(path);
  if (!entries)
    return std::unexpected("Failed to read directory " + path + ": " +
                           IoError(entries.error()).to_string());
  std::vector<std::string> names;
  for (auto& name : *entries) {
    // Names that are not valid text cannot travel in a JSON answer.
    if (common::is_valid_utf8(name)) names.push_back(std::move(name));
  }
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
  return st->kind == FileKind::directory ? "directory" : "file";
}

std::expected<std::uint64_t, std::string> get_file_size(const std::string& path) {
  auto st = stat_following(path);
  if (!st) {
    // A missing file and an empty one both answer 0; get_path_kind tells them apart.
    if (st.error().is_not_found()) return 0;
    return std::unexpected("Failed to get file metadata " + path + ": " + st.error().to_string());
  }
  return st->size;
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
  if (st->kind == FileKind::directory) {
    if (auto ec = remove_tree(path))
      return std::unexpected("Failed to remove directory " + path + ": " + IoError(ec).to_string());
    return {};
  }
  if (auto ec = platform::remove_file(path))
    return std::unexpected("Failed to remove file " + path + ": " + IoError(ec).to_string());
  return {};
}

std::expected<void, std::string> open_path(const std::string& path, std::optional<bool> create,
                                           const platform::Opener& opener) {
  // A failed query of whatever kind leads to the attempt to create. An existing file is left alone
  // and opened below.
  if (create.value_or(false) && !stat_following(path)) {
    if (auto err = create_dirs(path))
      return std::unexpected("Failed to create directory " + path + ": " + err->to_string());
  }
  // Asked again because the folder may have just been created.
  auto st = stat_following(path);
  if (st && st->kind == FileKind::directory) {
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
  fs::path abs = fs::absolute(platform::path_from_utf8(path), ec);
  if (ec) return fail(IoError(ec).to_string());
  // Works on the text alone: "/a/b/../c/" becomes "/a/c/", and the loop below trims it to "/a/c".
  // Links are not resolved, so ".." after a link drops the link's name.
  abs = abs.lexically_normal();
  // A trailing separator goes, except the one of a root ("/", "C:\\"), which is the path.
  while (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  const std::string abs_text = platform::utf8_from_path(abs);
  // The query's own error is dropped, so a refused query also reads as a path that doesn't exist.
  if (!stat_following(abs_text)) return fail("path doesn't exist");
  // Revealing means selecting the entry inside its parent folder, so an entry without one is
  // refused.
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
