#include "plugins/misc/src/copy_move.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/io_error.h"
#include "common/path_parts.h"
#include "platform/file_swap.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "plugins/misc/src/fs_commands.h"

namespace quarvel::misc {
namespace {

namespace fs = std::filesystem;
using common::IoError;
using platform::FileKind;

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

// A name beside `path` in the same folder, so renaming between the two never crosses a file
// system.
std::string sibling_name(const std::string& path, const char* suffix) {
  static std::atomic<unsigned> counter{0};
  auto name = common::path_file_name(path).value_or("entry");
  auto parent = common::path_parent(path).value_or("");
  auto ns = std::chrono::system_clock::now().time_since_epoch().count();
  return common::path_join(parent,
                           "." + name + "." + std::to_string(platform::current_process_id()) + "." +
                               std::to_string(ns) + "." + std::to_string(counter++) + suffix);
}

std::error_code copy_tree(const std::string& src, const std::string& target,
                          std::set<platform::FileId>& ancestors) {
  auto st = platform::file_info(src);
  if (!st) return st.error();
  const platform::FileId id = st->id;
  if (!ancestors.insert(id).second) return errno_code(ELOOP);

  std::error_code ec;
  fs::create_directories(platform::path_from_utf8(target), ec);
  if (ec) return ec;
  auto names = platform::list_directory(src);
  if (!names) {
    ancestors.erase(id);
    return names.error();
  }
  for (const auto& name : *names) {
    std::string from = common::path_join(src, name);
    std::string to = common::path_join(target, name);
    auto entry = platform::file_info(from);
    if (entry && entry->kind == FileKind::directory) {
      ec = copy_tree(from, to, ancestors);
    } else {
      (void)platform::remove_file(to);
      ec = platform::copy_file_new(from, to, true);
    }
    if (ec) break;
  }
  ancestors.erase(id);
  return ec;
}

std::optional<platform::FileInfo> to_optional(
    std::expected<platform::FileInfo, std::error_code> info) {
  if (!info) return std::nullopt;
  return *info;
}

// Whether `dest` lies inside the folder `src` (or is it), with links in dest's existing part
// resolved.
bool inside(const std::string& src, const std::string& dest) {
  std::error_code ec1, ec2;
  fs::path s = fs::canonical(platform::path_from_utf8(src), ec1);
  fs::path d = fs::weakly_canonical(fs::absolute(platform::path_from_utf8(dest)), ec2);
  if (ec1 || ec2) return false;
  auto si = s.begin();
  auto di = d.begin();
  for (; si != s.end(); ++si, ++di) {
    if (di == d.end() || *si != *di) return false;
  }
  return true;
}

// Whether the folder `dir` holds `path` somewhere beneath it. The links in path's folders are
// resolved, not a link that path itself names: such a link lies where it is written.
bool holds(const std::string& dir, const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::absolute(platform::path_from_utf8(path), ec);
  return !ec && p.has_parent_path() && inside(dir, platform::utf8_from_path(p.parent_path()));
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
  std::set<platform::FileId> ancestors;
  return copy_tree(src, target, ancestors);
}

std::expected<std::string, std::string> copy_file(const std::string& src,
                                                  const std::string& dest_dir) {
  if (nul_in_path(src) || !platform::file_info(src))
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
    fs::create_directories(platform::path_from_utf8(dest_dir), ec);
    if (ec) return failed(ec);
  }
  std::string dest = common::path_join(dest_dir, *name);
  if (auto ec = platform::copy_file_replacing(src, dest))
    return std::unexpected("Failed to copy file " + src + " -> " + quoted_path(dest) + ": " +
                           IoError(ec).to_string());
  return dest;
}

std::expected<void, std::string> move_path(const std::string& src, const std::string& dest) {
  // The source is taken as it is: a link moves as a link, never as what it points to.
  auto src_st = nul_in_path(src) ? std::nullopt : to_optional(platform::link_info(src));
  if (!src_st) return std::unexpected("Source path does not exist: " + src);
  const bool src_is_dir = src_st->kind == FileKind::directory;
  // Such a dest names nothing that could be removed or renamed onto, so the copy is what fails.
  if (auto err = nul_in_path(dest))
    return std::unexpected(
        std::string(src_is_dir ? "Failed to copy directory: " : "Failed to copy file: ") +
        err->to_string());

  auto dest_st = to_optional(platform::link_info(dest));
  const bool dest_exists = dest_st.has_value();
  if (dest_exists && src_st->id == dest_st->id) return {};
  if (src_is_dir && inside(src, dest))
    return std::unexpected("Failed to move directory " + src + " into itself: " + dest);
  // Replacing a folder with something inside it would remove the very thing being moved.
  if (dest_exists && dest_st->kind == FileKind::directory && holds(dest, src))
    return std::unexpected("Failed to move " + src + " onto the folder that holds it: " + dest);

  auto dest_error = [&](bool dir, std::error_code ec) {
    return std::unexpected(std::string(dir ? "Failed to remove destination directory "
                                           : "Failed to remove destination file ") +
                           dest + ": " + IoError(ec).to_string());
  };

  const std::error_code rename_err = platform::rename_replace(src, dest);
  if (!rename_err) return {};

  // What is at dest goes aside first and is only deleted once the new content is in place.
  std::optional<std::string> aside;
  bool aside_is_dir = dest_exists && dest_st->kind == FileKind::directory;
  auto park = [&]() -> std::error_code {
    std::string name = sibling_name(dest, ".old");
    if (auto ec = platform::rename_replace(dest, name)) return ec;
    aside = name;
    return {};
  };
  auto restore = [&] {
    if (aside) (void)platform::rename_replace(*aside, dest);
  };
  auto let_go = [&]() -> std::expected<void, std::string> {
    if (!aside) return {};
    if (auto ec = remove_tree(*aside)) return dest_error(aside_is_dir, ec);
    return {};
  };

  if (dest_exists && !platform::is_cross_device(rename_err)) {
    // The new content leaves src's path in one rename, to a name beside dest, and is swapped
    // with dest in one step: dest is never missing, and src's path never holds any of the old
    // content, which is removed from the staging name last. A death at any point leaves src's
    // path as it was or gone, and dest as it was or moved; one between the two steps leaves
    // the moved content under the staging name, and a retried move finds no source rather
    // than putting the old content back.
    const std::string staging = sibling_name(dest, ".tmp");
    if (platform::exchange_supported() && !platform::rename_replace(src, staging)) {
      if (platform::exchange_entries(staging, dest) == 0) {
        aside = staging;
        return let_go();
      }
      // No swap on this file system: src goes back for the moves below.
      if (auto ec = platform::rename_replace(staging, src))
        return std::unexpected("Failed to move " + src + " back from " + staging + ": " +
                               IoError(ec).to_string());
    }
    if (auto ec = park()) return dest_error(aside_is_dir, ec);
    if (!platform::rename_replace(src, dest)) return let_go();
  }
  if (src_is_dir && platform::is_missing(rename_err) && !dest_exists) {
    if (auto parent = common::path_parent(dest); parent && !parent->empty()) {
      std::error_code ec;
      fs::create_directories(platform::path_from_utf8(*parent), ec);
      if (!ec && !platform::rename_replace(src, dest)) return {};
    }
  }

  // Across file systems: copy into a new entry beside dest, swap it in, then let the source go.
  std::string staging = sibling_name(dest, ".tmp");
  if (src_is_dir) {
    if (auto parent = common::path_parent(dest); parent && !parent->empty()) {
      std::error_code ec;
      fs::create_directories(platform::path_from_utf8(*parent), ec);
    }
    if (auto ec = copy_dir_recursive(src, staging)) {
      remove_tree(staging);
      restore();
      return std::unexpected("Failed to copy directory: " + IoError(ec).to_string());
    }
  } else {
    std::error_code ec;
    if (src_st->kind == FileKind::symlink) {
      std::error_code read_ec;
      auto target = fs::read_symlink(platform::path_from_utf8(src), read_ec);
      ec = read_ec ? read_ec : platform::create_symlink(platform::utf8_from_path(target), staging);
    } else {
      ec = platform::copy_file_new(src, staging, true);
    }
    if (ec) {
      restore();
      return std::unexpected("Failed to copy file: " + IoError(ec).to_string());
    }
  }

  bool swapped = false;
  auto now_at_dest = aside ? std::nullopt : to_optional(platform::link_info(dest));
  if (now_at_dest) {
    aside_is_dir = now_at_dest->kind == FileKind::directory;
    if (platform::exchange_entries(staging, dest) == 0) {
      aside = staging;
      swapped = true;
    } else if (auto ec = park()) {
      remove_tree(staging);
      return dest_error(aside_is_dir, ec);
    }
  }
  if (auto ec = swapped ? std::error_code{} : platform::rename_replace(staging, dest)) {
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
  } else if (auto ec = platform::remove_file(src)) {
    return std::unexpected("Failed to remove source file: " + IoError(ec).to_string());
  }
  return {};
}

}  // namespace quarvel::misc
