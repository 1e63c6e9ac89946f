// Extraction: every folder below the destination is opened relative to its parent without
// following links, so neither a crafted name nor a link already in the destination can lead a
// write outside it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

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

// Opens folders below a root by their parts and keeps the last one open, since consecutive
// entries of an archive mostly share their folder. Given a list, it also makes the folders that
// are missing and records each one it made there, as its parts below the root.
class FolderWalker {
 public:
  explicit FolderWalker(const platform::Folder& root,
                        std::vector<std::vector<std::string>>* created = nullptr)
      : root_(root), created_(created) {}

  std::expected<const platform::Folder*, std::error_code> open(std::span<const std::string> parts) {
    if (parts.empty()) return &root_;
    std::string key;
    for (const auto& p : parts) key.append(p).push_back('/');
    if (cached_.is_open() && key == key_) return &cached_;
    platform::Folder current;
    const platform::Folder* at = &root_;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto& part = parts[i];
      auto next = at->open_folder(part);
      if (created_ != nullptr && !next && platform::is_missing(next.error())) {
        const auto ec = at->create_folder(part);
        if (ec && !platform::is_already_exists(ec)) return std::unexpected(ec);
        if (!ec)
          created_->emplace_back(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i + 1));
        next = at->open_folder(part);
      }
      // A link where a folder is expected is refused as a link; a file there is "not a folder".
      if (!next) return std::unexpected(next.error());
      current = std::move(*next);
      at = &current;
    }
    cached_ = std::move(current);
    key_ = std::move(key);
    return &cached_;
  }

  void forget() {
    cached_ = platform::Folder();
    key_.clear();
  }

 private:
  const platform::Folder& root_;
  std::vector<std::vector<std::string>>* created_;
  platform::Folder cached_;
  std::string key_;
};

class DestinationTree {
 public:
  explicit DestinationTree(platform::Folder root) : root_(std::move(root)) {}
  DestinationTree(const DestinationTree&) = delete;
  DestinationTree& operator=(const DestinationTree&) = delete;

  const platform::Folder& root() const { return root_; }
  // The folders this tree created, each as its parts below the root, parents first.
  const std::vector<std::vector<std::string>>& created_folders() const { return created_; }
  // Lets go of the folders it holds open, which Windows would not let anyone remove.
  void close() {
    walker_.forget();
    root_ = platform::Folder();
  }

  // Opens the folder at `parts`, creating what is missing.
  std::expected<const platform::Folder*, std::error_code> open_folder(
      std::span<const std::string> parts) {
    return walker_.open(parts);
  }

 private:
  platform::Folder root_;
  std::vector<std::vector<std::string>> created_;
  FolderWalker walker_{root_, &created_};
};

// What one extraction made, so that a failure takes it away again: the files that were not
// there before, the folders it created below the destination, and the destination's own
// folders when it created them. Files it replaced keep their new content, which was checked
// before it went in; the old content is gone either way.
class Undo {
 public:
  Undo(fs::path dest, fs::path kept) : dest_(std::move(dest)), kept_(std::move(kept)) {}

  // Called from several extracting threads at once.
  void file_created(std::span<const std::string> parent, std::string leaf) {
    std::lock_guard lock(mutex_);
    files_.push_back({{parent.begin(), parent.end()}, std::move(leaf)});
  }

  void run(DestinationTree& tree) const {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      auto parent = tree.open_folder(it->parent);
      if (parent) (void)(*parent)->remove_file(it->leaf);
    }
    // Deepest first; a folder that is not empty (something else was put there meanwhile) stays.
    tree.close();
    const auto& folders = tree.created_folders();
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
      (void)platform::remove_directory(platform::utf8_from_path(dest_ / join(*it)));
    run_folders_only();
  }

  // The destination's own folders that the extraction created, up to the one that was there.
  void run_folders_only() const {
    for (fs::path p = dest_; !p.empty() && p != kept_ && p.has_relative_path(); p = p.parent_path())
      if (platform::remove_directory(platform::utf8_from_path(p))) break;
  }

 private:
  static fs::path join(const std::vector<std::string>& parts) {
    fs::path out;
    for (const auto& p : parts) out /= platform::path_from_utf8(p);
    return out;
  }

  struct CreatedFile {
    std::vector<std::string> parent;
    std::string leaf;
  };
  fs::path dest_;
  fs::path kept_;  // the destination's nearest folder that was there before
  std::mutex mutex_;
  std::vector<CreatedFile> files_;
};

// The nearest folder at or above `path` that exists; "." for a relative path none of whose
// folders exists yet.
fs::path nearest_existing(const fs::path& path) {
  std::error_code ec;
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec)) return p;
    if (!p.has_relative_path()) break;
  }
  return path.is_absolute() ? path.root_path() : fs::path(".");
}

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
// and leaves nothing half-written behind. Answers whether the file is a new one.
[[nodiscard]] std::expected<bool, std::string> extract_file(const platform::Folder& parent,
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
  return !kept_permissions.has_value();
}

}  // namespace

namespace {

// The bytes the archive's files declare, which the reader holds each entry to.
std::uint64_t declared_total(const ZipReader& reader) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < reader.entry_count(); ++i) {
    const ZipEntryInfo& info = reader.entry(i);
    if (info.is_dir()) continue;
    total = info.size > UINT64_MAX - total ? UINT64_MAX : total + info.size;
  }
  return total;
}

// One entry to extract, as its name was checked.
struct Planned {
  std::size_t index = 0;
  std::vector<std::string> parts;
  fs::path target;
  bool dir = false;
};

// What the entries' names allow: a file whose path another entry uses as a folder, or two
// entries of one name, must be written in the archive's order (the later one wins, or the
// clash is reported where it happens), so such an archive is extracted one entry at a time.
// Names are compared as a system that ignores letter case and trailing dots and spaces would
// see them, so that two names for one file on any system count as the same.
bool names_are_independent(const std::vector<Planned>& plan) {
  auto folded = [](std::string_view part) {
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
    std::string out(part);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  std::set<std::string> files;
  std::set<std::string> folders;
  for (const auto& entry : plan) {
    std::string key;
    for (std::size_t i = 0; i < entry.parts.size(); ++i) {
      key.append(folded(entry.parts[i])).push_back('/');
      if (i + 1 < entry.parts.size() || entry.dir) folders.insert(key);
    }
    if (!entry.dir && !files.insert(key).second) return false;
  }
  for (const auto& key : files)
    if (folders.count(key)) return false;
  return true;
}

// Below this many bytes of files, threads cost more than they save.
constexpr std::uint64_t kParallelBytes = 4u << 20;

// The first failure in the archive's order among those seen, wherever they were seen.
class FirstFailure {
 public:
  void offer(std::size_t index, std::string text) {
    std::lock_guard lock(mutex_);
    if (!failure_ || index < failure_->first) failure_.emplace(index, std::move(text));
    first_.store(failure_->first, std::memory_order_relaxed);
  }
  // Whether an entry at `index` could still be the first to fail.
  bool may_matter(std::size_t index) const {
    return index < first_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::expected<void, std::string> result() const {
    if (failure_) return std::unexpected(failure_->second);
    return {};
  }

 private:
  std::mutex mutex_;
  std::optional<std::pair<std::size_t, std::string>> failure_;
  std::atomic<std::size_t> first_{SIZE_MAX};
};

// Extracts the entries in the archive's order, one at a time or, for an archive of some size
// whose names do not depend on each other, with its files spread over worker threads. Either
// way the failure reported is the one met first in the archive's order, and the files after it
// are left to the undo.
[[nodiscard]] std::expected<void, std::string> extract_entries(ZipReader& reader,
                                                               const fs::path& dest,
                                                               DestinationTree& tree, Undo& undo) {
  auto read_failure = [](std::size_t index, const std::string& why) {
    return "Failed to read archive entry " + std::to_string(index) + ": " + why;
  };
  // Writes one file entry whose folder exists; `open_parent` finds that folder.
  auto extract_one = [&](const Planned& entry, auto&& open_parent,
                         std::vector<unsigned char>& buffer) -> std::expected<void, std::string> {
    auto data = reader.open_entry(entry.index);
    if (!data) return std::unexpected(read_failure(entry.index, data.error()));
    const std::span<const std::string> parent_parts(
        entry.parts.data(), entry.parts.empty() ? 0 : entry.parts.size() - 1);
    auto parent = open_parent(parent_parts);
    if (!parent)
      return std::unexpected("Failed to create parent directory " +
                             text_of(entry.target.parent_path()) + ": " +
                             error_text(parent.error()));
    const std::string leaf = entry.parts.empty() ? "." : entry.parts.back();
    auto created = extract_file(**parent, leaf, *data, buffer, text_of(entry.target));
    if (!created) return std::unexpected(created.error());
    if (*created) undo.file_created(parent_parts, leaf);
    return {};
  };

  // Every name is checked first; a bad one ends the plan there.
  std::vector<Planned> plan;
  std::optional<std::pair<std::size_t, std::string>> bad_name;
  std::uint64_t file_bytes = 0;
  for (std::size_t i = 0; i < reader.entry_count(); ++i) {
    const ZipEntryInfo& info = reader.entry(i);
    auto parts = safe_relative_components(info.name);
    if (!parts) {
      bad_name.emplace(i, "Unsafe filename in archive: " + info.name);
      break;
    }
    Planned entry{i, std::move(*parts), {}, info.is_dir()};
    entry.target =
        entry.parts.empty() ? dest : dest / platform::path_from_utf8(join_text(entry.parts));
    if (!entry.dir) file_bytes += info.size;
    plan.push_back(std::move(entry));
  }

  std::vector<unsigned char> buffer(kCopyChunk);
  auto tree_folder = [&](std::span<const std::string> parts) { return tree.open_folder(parts); };
  if (file_bytes < kParallelBytes || !names_are_independent(plan)) {
    for (const auto& entry : plan) {
      if (entry.dir) {
        if (auto data = reader.open_entry(entry.index); !data)
          return std::unexpected(read_failure(entry.index, data.error()));
        if (auto ok = tree.open_folder(entry.parts); !ok)
          return std::unexpected("Failed to create directory " + text_of(entry.target) + ": " +
                                 error_text(ok.error()));
        continue;
      }
      if (auto done = extract_one(entry, tree_folder, buffer); !done) return done;
    }
  } else {
    // Every folder is made first, in order; the files then go to the workers, which only open
    // folders. The names being independent, no file is where another entry wants a folder.
    FirstFailure failure;
    std::vector<const Planned*> files;
    for (const auto& entry : plan) {
      const std::span<const std::string> folder(entry.parts.data(), entry.dir || entry.parts.empty()
                                                                        ? entry.parts.size()
                                                                        : entry.parts.size() - 1);
      if (auto ok = tree.open_folder(folder); !ok) {
        // An entry that cannot be read says so before its folder is tried.
        if (auto data = reader.open_entry(entry.index); !data)
          failure.offer(entry.index, read_failure(entry.index, data.error()));
        else if (entry.dir)
          failure.offer(entry.index, "Failed to create directory " + text_of(entry.target) + ": " +
                                         error_text(ok.error()));
        else
          failure.offer(entry.index, "Failed to create parent directory " +
                                         text_of(entry.target.parent_path()) + ": " +
                                         error_text(ok.error()));
        break;
      }
      if (!entry.dir) {
        files.push_back(&entry);
      } else if (auto data = reader.open_entry(entry.index); !data) {
        failure.offer(entry.index, read_failure(entry.index, data.error()));
        break;
      }
    }
    const std::size_t threads = std::min<std::size_t>(
        files.size(), std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8));
    // Runs of consecutive files go to one worker, which mostly keeps its folder open.
    constexpr std::size_t kRun = 8;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      // Only opens: the first pass made every folder.
      FolderWalker folders(tree.root());
      std::vector<unsigned char> own(kCopyChunk);
      auto cached_folder = [&](std::span<const std::string> parts) { return folders.open(parts); };
      for (;;) {
        const std::size_t from = next.fetch_add(kRun);
        if (from >= files.size()) return;
        for (std::size_t k = from; k < std::min(files.size(), from + kRun); ++k) {
          const Planned& entry = *files[k];
          if (!failure.may_matter(entry.index)) return;
          if (auto done = extract_one(entry, cached_folder, own); !done)
            failure.offer(entry.index, done.error());
        }
      }
    };
    {
      std::vector<std::jthread> workers;
      for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(work);
      work();
    }
    if (auto done = failure.result(); !done) return done;
  }
  if (bad_name) {
    // As when extracting in order: an entry that cannot be read says so first.
    if (auto data = reader.open_entry(bad_name->first); !data)
      return std::unexpected(read_failure(bad_name->first, data.error()));
    return std::unexpected(bad_name->second);
  }
  return {};
}

}  // namespace

ZipAnswer extract_zip_blocking(const std::string& zip_path, const std::string& dest_dir) {
  if (has_nul(zip_path)) return std::unexpected("Failed to open ZIP file: " + nul_text(zip_path));
  if (has_nul(dest_dir))
    return std::unexpected("Failed to create destination directory: " + nul_text(dest_dir));
  // Without waiting: a pipe put where the archive should be is refused, not waited on.
  auto archive = platform::File::open_read(zip_path, platform::File::Wait::refused);
  if (!archive)
    return std::unexpected("Failed to open ZIP file: " + common::io_error_text(archive.error()));
  if (auto info = archive->info(); info && info->kind != platform::FileKind::regular &&
                                   info->kind != platform::FileKind::directory)
    return std::unexpected(
        "Failed to open ZIP file: " +
        platform::ReadFileError{platform::ReadFileError::Kind::not_regular, {}}.text());
  auto reader = ZipReader::open(std::move(*archive));
  if (!reader) return std::unexpected("Failed to read ZIP archive: " + reader.error());

  // Refused before anything is written when the files cannot all fit: a disk filled to the
  // last byte harms every program on it, and the reader never writes more than declared.
  const fs::path dest = platform::path_from_utf8(dest_dir);
  const fs::path existing = nearest_existing(dest);
  const std::uint64_t needed = declared_total(*reader);
  std::error_code space_ec;
  const auto space = fs::space(existing, space_ec);
  if (!space_ec && needed > space.available)
    return std::unexpected("Not enough free space to extract the archive: its files take " +
                           std::to_string(needed) + " bytes, and " +
                           std::to_string(space.available) + " bytes are free at " +
                           text_of(existing));

  Undo undo(dest, existing);
  if (const auto err = create_dir_all(dest)) {
    undo.run_folders_only();
    return std::unexpected("Failed to create destination directory: " + error_text(err));
  }
  auto root = platform::Folder::open(dest_dir);
  if (!root) {
    undo.run_folders_only();
    return std::unexpected("Failed to create destination directory: " + error_text(root.error()));
  }
  DestinationTree tree(std::move(*root));
  if (auto done = extract_entries(*reader, dest, tree, undo); !done) {
    undo.run(tree);
    return std::unexpected(done.error());
  }
  log_info("ZIP extraction completed: " + zip_path + " -> " + dest_dir + " (" +
           std::to_string(reader->entry_count()) + " entries)");
  return dest_dir;
}

}  // namespace quarvel::misc
