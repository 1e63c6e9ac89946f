// Extraction: every folder below the destination is opened relative to its parent without
// following links, so neither a crafted name nor a link already in the destination can lead a
// write outside it.

#include <atomic>
#include <optional>
#include <span>

#include "common/io_error.h"
#include "common/path_parts.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "plugins/misc/src/zip_archive.h"
#include "plugins/misc/src/zip_commands.h"
#include "plugins/misc/src/zip_support.h"

namespace quarvel::misc {

namespace fs = std::filesystem;
using namespace zip_support;

namespace {

class DestinationTree {
 public:
  explicit DestinationTree(platform::Folder root) : root_(std::move(root)) {}

  // Opens the folder at `parts`, creating what is missing.
  std::expected<const platform::Folder*, std::error_code> open_folder(
      std::span<const std::string> parts) {
    if (parts.empty()) return &root_;
    std::string key;
    for (const auto& p : parts) key.append(p).push_back('/');
    if (cached_.is_open() && key == cached_key_) return &cached_;
    platform::Folder current;
    const platform::Folder* at = &root_;
    for (const auto& part : parts) {
      auto next = at->open_folder(part);
      if (!next && platform::is_missing(next.error())) {
        if (auto ec = at->create_folder(part); ec && !platform::is_already_exists(ec))
          return std::unexpected(ec);
        next = at->open_folder(part);
      }
      // A link where a folder is expected is refused as a link; a file there is "not a folder".
      if (!next) return std::unexpected(next.error());
      current = std::move(*next);
      at = &current;
    }
    cached_ = std::move(current);
    cached_key_ = std::move(key);
    return &cached_;
  }

 private:
  platform::Folder root_;
  platform::Folder cached_;
  std::string cached_key_;
};

std::string join_text(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  return out;
}

// Writes one entry into a new file beside its target and puts it in place only once its size
// and CRC have checked out, so a corrupt or lying entry never replaces a file that was there
// and leaves nothing half-written behind.
[[nodiscard]] std::expected<void, std::string> extract_file(const platform::Folder& parent,
                                                            const std::string& leaf,
                                                            ZipEntryReader& data,
                                                            std::vector<unsigned char>& buffer,
                                                            const std::string& target) {
  auto create_failed = [&](const std::error_code& err) {
    return std::unexpected("Failed to create file " + target + ": " + error_text(err));
  };
  auto write_failed = [&](const std::string& why) {
    return std::unexpected("Failed to write file " + target + ": " + why);
  };
  // A link in the destination is never replaced or written through, nor is a folder.
  std::optional<std::uint32_t> kept_permissions;
  if (auto existing = parent.entry_info(leaf)) {
    if (existing->kind == platform::FileKind::symlink)
      return create_failed(platform::link_refused_error());
    if (existing->kind == platform::FileKind::directory)
      return create_failed(platform::is_a_folder_error());
    if (existing->kind == platform::FileKind::regular) kept_permissions = existing->permissions;
  } else if (!platform::is_missing(existing.error())) {
    return create_failed(existing.error());
  }

  static std::atomic<unsigned> counter{0};
  const std::string temp = ".quarvel-" + std::to_string(platform::current_process_id()) + "-" +
                           std::to_string(counter++) + ".part";
  auto out = parent.create_file(temp, 0666);
  if (!out) return create_failed(out.error());
  auto discard = [&] {
    (void)out->close();
    (void)parent.remove_file(temp);
  };
  // An existing file keeps its mode: extraction must not widen who may read it.
  if (kept_permissions) (void)out->set_permissions(*kept_permissions);
  while (true) {
    auto n = data.read(buffer);
    if (!n) {
      discard();
      return write_failed(n.error());
    }
    if (*n == 0) break;
    if (auto ec = out->write_all(buffer.data(), *n)) {
      discard();
      return write_failed(error_text(ec));
    }
  }
  if (auto ec = out->close()) {
    (void)parent.remove_file(temp);
    return write_failed(error_text(ec));
  }
  if (auto ec = parent.rename(temp, leaf)) {
    (void)parent.remove_file(temp);
    return write_failed(error_text(ec));
  }
  return {};
}

}  // namespace

ZipAnswer extract_zip_blocking(const std::string& zip_path, const std::string& dest_dir) {
  if (has_nul(zip_path)) return std::unexpected("Failed to open ZIP file: " + nul_text(zip_path));
  if (has_nul(dest_dir))
    return std::unexpected("Failed to create destination directory: " + nul_text(dest_dir));
  auto archive = platform::File::open_read(zip_path);
  if (!archive)
    return std::unexpected("Failed to open ZIP file: " + common::io_error_text(archive.error()));
  auto reader = ZipReader::open(std::move(*archive));
  if (!reader) return std::unexpected("Failed to read ZIP archive: " + reader.error());
  if (const auto err = create_dir_all(platform::path_from_utf8(dest_dir)))
    return std::unexpected("Failed to create destination directory: " + error_text(err));
  auto root = platform::Folder::open(dest_dir);
  if (!root)
    return std::unexpected("Failed to create destination directory: " + error_text(root.error()));
  DestinationTree tree(std::move(*root));
  const fs::path dest = platform::path_from_utf8(dest_dir);

  std::vector<unsigned char> buffer(kCopyChunk);
  for (std::size_t i = 0; i < reader->entry_count(); ++i) {
    const ZipEntryInfo& info = reader->entry(i);
    auto data = reader->open_entry(i);
    if (!data)
      return std::unexpected("Failed to read archive entry " + std::to_string(i) + ": " +
                             data.error());
    auto parts = safe_relative_components(info.name);
    if (!parts) return std::unexpected("Unsafe filename in archive: " + info.name);
    const fs::path target =
        parts->empty() ? dest : dest / platform::path_from_utf8(join_text(*parts));
    if (info.is_dir()) {
      if (auto ok = tree.open_folder(*parts); !ok)
        return std::unexpected("Failed to create directory " + text_of(target) + ": " +
                               error_text(ok.error()));
      continue;
    }
    const std::span<const std::string> parent_parts(parts->data(),
                                                    parts->empty() ? 0 : parts->size() - 1);
    auto parent = tree.open_folder(parent_parts);
    if (!parent)
      return std::unexpected("Failed to create parent directory " + text_of(target.parent_path()) +
                             ": " + error_text(parent.error()));
    const std::string leaf = parts->empty() ? "." : parts->back();
    if (auto ok = extract_file(**parent, leaf, *data, buffer, text_of(target)); !ok)
      return std::unexpected(ok.error());
  }
  log_info("ZIP extraction completed: " + zip_path + " -> " + dest_dir + " (" +
           std::to_string(reader->entry_count()) + " entries)");
  return dest_dir;
}

}  // namespace quarvel::misc
