#include "plugins/misc/src/zip_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "common/io_error.h"
#include "common/utf8.h"
#include "log/log.h"
#include "plugins/misc/src/fs_commands.h"
#include "plugins/misc/src/zip_archive.h"

namespace quarvel::misc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quarvel_misc::commands";
// Files up to this size are read and compressed whole on worker threads; larger ones are
// streamed through the writer so memory stays bounded.
constexpr std::uint64_t kWholeFileLimit = 4u << 20;
constexpr std::size_t kCopyChunk = 1u << 20;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool has_nul(std::string_view path) {
  return nul_in_path(path).has_value();
}

// The system reads a path only up to a NUL, so such a name would act on another file.
std::string nul_text(std::string_view path) {
  return nul_in_path(path)->to_string();
}

std::string text_of(const fs::path& path) {
  return common::utf8_lossy(path.native());
}

// The logging facade escapes control characters and backslashes itself; escaping here as well
// would double every backslash of a path in the record.
void log_info(const std::string& message) {
  log::info(kLogTarget, message);
}
void log_warn(const std::string& message) {
  log::warn(kLogTarget, message);
}

// Path components as a comparison sees them: repeated separators and inner "." collapse, a
// trailing separator is ignored, a leading root or "." is kept.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') out.emplace_back("/");
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && (part != "." || (start == 0))) out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::optional<fs::path> strip_root(const fs::path& path, const fs::path& root) {
  const auto p = components(path.native());
  const auto r = components(root.native());
  if (r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  fs::path rest;
  for (std::size_t i = r.size(); i < p.size(); ++i) rest /= fs::path(std::string(p[i]));
  return rest;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates a folder and its missing ancestors; answers 0 or the errno of the step that failed,
// so a file in the way reads "File exists" rather than a guess at the cause.
int create_dir_all(const fs::path& path) {
  if (path.empty() || ::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == EEXIST) return is_folder(path) ? 0 : EEXIST;
  if (err != ENOENT) return err;
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return err;
  if (const int e = create_dir_all(parent)) return e;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  err = errno;
  return err == EEXIST && is_folder(path) ? 0 : err;
}

enum class NodeKind { file, folder, link, other };

// The kind as the listing reports it, asking the file system only when the listing cannot tell.
NodeKind kind_of(int dir_fd, const dirent& entry, struct stat* st_out = nullptr) {
  unsigned char type = entry.d_type;
  if (type == DT_UNKNOWN || st_out != nullptr) {
    struct stat st {};
    if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return NodeKind::file;
    if (st_out) *st_out = st;
    if (S_ISDIR(st.st_mode)) return NodeKind::folder;
    if (S_ISLNK(st.st_mode)) return NodeKind::link;
    return S_ISREG(st.st_mode) ? NodeKind::file : NodeKind::other;
  }
  switch (type) {
    case DT_DIR:
      return NodeKind::folder;
    case DT_LNK:
      return NodeKind::link;
    case DT_REG:
      return NodeKind::file;
    default:
      return NodeKind::other;
  }
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_dot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// ---------------------------------------------------------------------------------------------
// Packing: files are read and deflated on worker threads in a bounded window ahead of the
// writer, which writes them strictly in list order, so the archive does not depend on timing.

struct Prepared {
  enum class Kind { ready, stream, skip, open_failed, read_failed } kind = Kind::skip;
  std::string error;
  UniqueFd fd;
  DeflatedEntry entry;
};

struct FileId {
  dev_t dev;
  ino_t ino;
};

Prepared prepare(const ZipSource& source, const FileId& output, Deflater& deflater,
                 std::vector<unsigned char>& raw) {
  Prepared out;
  // Non-blocking so that a node swapped for a pipe after listing cannot stall the walk.
  UniqueFd fd(::open(source.full_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    out.kind = Prepared::Kind::open_failed;
    out.error = os_error_text(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) {
    if (st.st_dev == output.dev && st.st_ino == output.ino) return out;  // the archive itself
    if (static_cast<std::uint64_t>(st.st_size) > kWholeFileLimit) {
      out.kind = Prepared::Kind::stream;
      out.fd = std::move(fd);
      return out;
    }
  }
  raw.resize(std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 64 * 1024));
  std::size_t used = 0;
  while (true) {
    if (used == raw.size()) raw.resize(raw.size() * 2);
    const ssize_t n = ::read(fd.get(), raw.data() + used, raw.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      out.kind = Prepared::Kind::read_failed;
      out.error = os_error_text(errno);
      return out;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  const std::span<const unsigned char> data(raw.data(), used);
  out.entry.size = used;
  out.entry.crc = static_cast<std::uint32_t>(::crc32_z(0, data.data(), data.size()));
  deflater.compress_all(data, out.entry.data);
  out.kind = Prepared::Kind::ready;
  return out;
}

std::expected<std::size_t, std::string> pack(ZipWriter& writer, const std::vector<ZipSource>& files,
                                             const FileId& output) {
  const std::size_t count = files.size();
  const std::size_t threads = std::min<std::size_t>(
      count, std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8));
  const std::size_t window = 2 * threads + 2;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Prepared>> slots(count);
  std::size_t next = 0, consumed = 0;
  bool stop = false;

  std::vector<std::jthread> workers;
  auto stop_workers = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    workers.clear();
  };
  struct Guard {
    decltype(stop_workers)& f;
    ~Guard() { f(); }
  } guard{stop_workers};

  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      Deflater deflater;
      std::vector<unsigned char> raw;
      while (true) {
        std::size_t i;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return stop || next >= count || next < consumed + window; });
          if (stop || next >= count) return;
          i = next++;
        }
        Prepared p;
        try {
          p = prepare(files[i], output, deflater, raw);
        } catch (const std::exception& e) {
          p.kind = Prepared::Kind::read_failed;
          p.error = e.what();
        }
        if (raw.capacity() > 2 * kWholeFileLimit) raw = {};
        {
          std::lock_guard lock(mutex);
          slots[i] = std::move(p);
        }
        changed.notify_all();
      }
    });
  }

  std::size_t written = 0;
  std::vector<unsigned char> chunk;
  for (std::size_t i = 0; i < count; ++i) {
    Prepared p;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slots[i].has_value(); });
      p = std::move(*slots[i]);
      slots[i].reset();
      consumed = i + 1;
    }
    changed.notify_all();
    const ZipSource& source = files[i];
    switch (p.kind) {
      case Prepared::Kind::skip:
        continue;
      case Prepared::Kind::open_failed:
        return std::unexpected("Failed to open file " + text_of(source.full_path) + ": " + p.error);
      case Prepared::Kind::read_failed:
        return std::unexpected("Failed to write ZIP entry " + source.entry_name + ": " + p.error);
      case Prepared::Kind::ready:
        if (auto ok = writer.add_deflated(source.entry_name, p.entry); !ok) {
          const char* what = ok.error().stage == ZipWriteError::Stage::start
                                 ? "Failed to add ZIP entry "
                                 : "Failed to write ZIP entry ";
          return std::unexpected(what + source.entry_name + ": " + ok.error().text);
        }
        break;
      case Prepared::Kind::stream: {
        if (auto ok = writer.start_entry(source.entry_name); !ok)
          return std::unexpected("Failed to add ZIP entry " + source.entry_name + ": " +
                                 ok.error());
        chunk.resize(kCopyChunk);
        while (true) {
          const ssize_t n = ::read(p.fd.get(), chunk.data(), chunk.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && errno != EAGAIN)
            return std::unexpected("Failed to write ZIP entry " + source.entry_name + ": " +
                                   os_error_text(errno));
          if (n <= 0) break;
          if (auto ok = writer.write({chunk.data(), static_cast<std::size_t>(n)}); !ok)
            return std::unexpected("Failed to write ZIP entry " + source.entry_name + ": " +
                                   ok.error());
        }
        if (auto ok = writer.finish_entry(); !ok)
          return std::unexpected("Failed to write ZIP entry " + source.entry_name + ": " +
                                 ok.error());
        break;
      }
    }
    ++written;
  }
  return written;
}

struct OpenedArchive {
  std::unique_ptr<ZipWriter> writer;
  FileId id;
};

// Creates the output's parent folders and the archive file, and reads the entries' timestamp.
std::expected<OpenedArchive, std::string> create_archive(
    const std::string& output, std::chrono::system_clock::time_point now_hint, bool use_hint) {
  if (has_nul(output))
    return std::unexpected("Failed to create ZIP file " + output + ": " + nul_text(output));
  const fs::path out_path(output);
  const fs::path parent = out_path.parent_path();
  if (const int err = create_dir_all(parent))
    return std::unexpected("Failed to create output directory " + text_of(parent) + ": " +
                           os_error_text(err));
  auto file = platform::File::create_truncate(output);
  if (!file)
    return std::unexpected("Failed to create ZIP file " + output + ": " +
                           common::io_error_text(file.error()));
  FileId id{0, 0};
  if (auto info = file->info())
    id = {static_cast<dev_t>(info->id.device), static_cast<ino_t>(info->id.index)};
  const auto stamp = to_dos_datetime(use_hint ? now_hint : std::chrono::system_clock::now());
  return OpenedArchive{std::make_unique<ZipWriter>(std::move(*file), stamp), id};
}

// ---------------------------------------------------------------------------------------------
// Extraction: every folder below the destination is opened relative to its parent without
// following links, so neither a crafted name nor a link already in the destination can lead a
// write outside it.

class DestinationTree {
 public:
  explicit DestinationTree(UniqueFd root) : root_(std::move(root)) {}

  // Opens the folder at `parts`, creating what is missing; answers the errno on failure.
  std::expected<int, int> open_folder(std::span<const std::string> parts) {
    std::string key;
    for (const auto& p : parts) key.append(p).push_back('/');
    if (cached_ && key == cached_key_) return cached_.get();
    UniqueFd current;
    int at = root_.get();
    for (const auto& part : parts) {
      int fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST)
          return std::unexpected(errno);
        fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0)
        return std::unexpected(errno == ENOTDIR || errno == ELOOP ? link_or_file(at, part) : errno);
      current = UniqueFd(fd);
      at = fd;
    }
    if (parts.empty()) return root_.get();
    cached_ = std::move(current);
    cached_key_ = std::move(key);
    return cached_.get();
  }

 private:
  // A link where a folder is expected is refused as a link; a file there is "not a folder".
  static int link_or_file(int at, const std::string& part) {
    struct stat st {};
    if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return ELOOP;
    return ENOTDIR;
  }

  UniqueFd root_;
  UniqueFd cached_;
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

std::expected<void, std::string> write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return std::unexpected("failed to write whole buffer");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Writes one entry into a new file beside its target and puts it in place only once its size
// and CRC have checked out, so a corrupt or lying entry never replaces a file that was there
// and leaves nothing half-written behind.
std::expected<void, std::string> extract_file(int parent_fd, const std::string& leaf,
                                              ZipEntryReader& data,
                                              std::vector<unsigned char>& buffer,
                                              const std::string& target) {
  auto create_failed = [&](int err) {
    return std::unexpected("Failed to create file " + target + ": " + os_error_text(err));
  };
  auto write_failed = [&](const std::string& why) {
    return std::unexpected("Failed to write file " + target + ": " + why);
  };
  // A link in the destination is never replaced or written through, nor is a folder.
  struct stat existing {};
  bool replacing = false;
  if (::fstatat(parent_fd, leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode)) return create_failed(ELOOP);
    if (S_ISDIR(existing.st_mode)) return create_failed(EISDIR);
    replacing = S_ISREG(existing.st_mode);
  } else if (errno != ENOENT) {
    return create_failed(errno);
  }

  static std::atomic<unsigned> counter{0};
  const std::string temp =
      ".quarvel-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part";
  UniqueFd out(::openat(parent_fd, temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return create_failed(errno);
  auto discard = [&] {
    out.reset();
    ::unlinkat(parent_fd, temp.c_str(), 0);
  };
  // An existing file keeps its mode: extraction must not widen who may read it.
  if (replacing) ::fchmod(out.get(), existing.st_mode & 07777);
  while (true) {
    auto n = data.read(buffer);
    if (!n) {
      discard();
      return write_failed(n.error());
    }
    if (*n == 0) break;
    if (auto ok = write_all(out.get(), buffer.data(), *n); !ok) {
      discard();
      return write_failed(ok.error());
    }
  }
  if (::close(out.release()) != 0) {
    const int err = errno;
    ::unlinkat(parent_fd, temp.c_str(), 0);
    return write_failed(os_error_text(err));
  }
  if (::renameat(parent_fd, temp.c_str(), parent_fd, leaf.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(parent_fd, temp.c_str(), 0);
    return write_failed(os_error_text(err));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::expected<void, std::string> collect_zip_entries(const fs::path& root, const fs::path& folder,
                                                     std::vector<ZipSource>& list) {
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return std::unexpected("read_dir " + text_of(folder) + ": " + os_error_text(errno));
  const int dir_fd = ::dirfd(dir.get());
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0)
        return std::unexpected("read_dir entry " + text_of(folder) + ": " + os_error_text(errno));
      break;
    }
    if (is_dot(entry->d_name)) continue;
    const NodeKind kind = kind_of(dir_fd, *entry);
    const fs::path path = folder / entry->d_name;
    if (kind == NodeKind::folder) {
      if (auto ok = collect_zip_entries(root, path, list); !ok) return ok;
      continue;
    }
    // Links are never followed or stored; sockets, pipes and devices hold no file content.
    if (kind != NodeKind::file) continue;
    const auto rest = strip_root(path, root);
    if (!rest)
      return std::unexpected("path not under root: " + text_of(path) + " root " + text_of(root));
    std::string name = text_of(*rest);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.starts_with("../") || name == "..")
      return std::unexpected("unsafe ZIP entry name: " + name);
    list.push_back({path, std::move(name)});
  }
  return {};
}

ZipAnswer zip_directory_blocking(const std::string& source_dir,
                                 const std::string& output_zip_path) {
  struct stat st {};
  if (has_nul(source_dir) || ::stat(source_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected("Source is not a directory: " + source_dir);
  std::vector<ZipSource> files;
  if (auto ok = collect_zip_entries(source_dir, source_dir, files); !ok)
    return std::unexpected(ok.error());
  auto archive = create_archive(output_zip_path, {}, false);
  if (!archive) return std::unexpected(archive.error());
  auto written = pack(*archive->writer, files, archive->id);
  if (!written) return std::unexpected(written.error());
  if (auto ok = archive->writer->finish(); !ok)
    return std::unexpected("Failed to finalize ZIP file " + output_zip_path + ": " + ok.error());
  log_info("Directory ZIP created: " + source_dir + " -> " + output_zip_path + " (" +
           std::to_string(*written) + " files)");
  return output_zip_path;
}

ZipAnswer extract_zip_blocking(const std::string& zip_path, const std::string& dest_dir) {
  if (has_nul(zip_path)) return std::unexpected("Failed to open ZIP file: " + nul_text(zip_path));
  if (has_nul(dest_dir))
    return std::unexpected("Failed to create destination directory: " + nul_text(dest_dir));
  auto archive = platform::File::open_read(zip_path);
  if (!archive)
    return std::unexpected("Failed to open ZIP file: " + common::io_error_text(archive.error()));
  auto reader = ZipReader::open(std::move(*archive));
  if (!reader) return std::unexpected("Failed to read ZIP archive: " + reader.error());
  if (const int err = create_dir_all(dest_dir))
    return std::unexpected("Failed to create destination directory: " + os_error_text(err));
  UniqueFd root(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root)
    return std::unexpected("Failed to create destination directory: " + os_error_text(errno));
  DestinationTree tree(std::move(root));
  const fs::path dest(dest_dir);

  std::vector<unsigned char> buffer(kCopyChunk);
  for (std::size_t i = 0; i < reader->entry_count(); ++i) {
    const ZipEntryInfo& info = reader->entry(i);
    auto data = reader->open_entry(i);
    if (!data)
      return std::unexpected("Failed to read archive entry " + std::to_string(i) + ": " +
                             data.error());
    auto parts = safe_relative_components(info.name);
    if (!parts) return std::unexpected("Unsafe filename in archive: " + info.name);
    const fs::path target = parts->empty() ? dest : dest / join_text(*parts);
    if (info.is_dir()) {
      if (auto ok = tree.open_folder(*parts); !ok)
        return std::unexpected("Failed to create directory " + text_of(target) + ": " +
                               os_error_text(ok.error()));
      continue;
    }
    const std::span<const std::string> parent_parts(parts->data(),
                                                    parts->empty() ? 0 : parts->size() - 1);
    auto parent = tree.open_folder(parent_parts);
    if (!parent)
      return std::unexpected("Failed to create parent directory " + text_of(target.parent_path()) +
                             ": " + os_error_text(parent.error()));
    const std::string leaf = parts->empty() ? "." : parts->back();
    if (auto ok = extract_file(*parent, leaf, *data, buffer, text_of(target)); !ok)
      return std::unexpected(ok.error());
  }
  log_info("ZIP extraction completed: " + zip_path + " -> " + dest_dir + " (" +
           std::to_string(reader->entry_count()) + " entries)");
  return dest_dir;
}

ZipAnswer recent_files_zip_blocking(const std::string& source_dir, const std::string& output_path,
                                    std::uint32_t lookback_days) {
  return recent_files_zip_blocking(source_dir, output_path, lookback_days,
                                   std::chrono::system_clock::now());
}

ZipAnswer recent_files_zip_blocking(const std::string& source_dir, const std::string& output_path,
                                    std::uint32_t lookback_days,
                                    std::chrono::system_clock::time_point now) {
  if (lookback_days == 0) return std::unexpected("lookback_days must be greater than 0");
  struct stat st {};
  if (has_nul(source_dir) || ::stat(source_dir.c_str(), &st) != 0)
    return std::unexpected("Source directory does not exist: " + source_dir);
  if (::stat(source_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected("Source path is not a directory: " + source_dir);

  // Seconds from 1601-01-01 to 1970-01-01: a cutoff before the earliest representable time
  // falls back to the Unix epoch.
  constexpr std::int64_t kBefore1970 = 11'644'473'600;
  const auto since_epoch = now.time_since_epoch();
  std::int64_t cutoff_sec = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  std::int64_t cutoff_nsec = (std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch) -
                              std::chrono::seconds(cutoff_sec))
                                 .count();
  cutoff_sec -= static_cast<std::int64_t>(lookback_days) * 86'400;
  if (cutoff_sec < -kBefore1970) cutoff_sec = cutoff_nsec = 0;

  DirHandle dir(::opendir(source_dir.c_str()));
  if (!dir)
    return std::unexpected("Failed to read directory " + source_dir + ": " + os_error_text(errno));
  const int dir_fd = ::dirfd(dir.get());
  std::vector<std::pair<std::string, fs::path>> kept;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0)
        log_warn("Skip unreadable directory entry when creating ZIP: " + source_dir + " (" +
                 os_error_text(errno) + ")");
      break;
    }
    if (is_dot(entry->d_name)) continue;
    struct stat est {};
    if (kind_of(dir_fd, *entry, &est) != NodeKind::file) continue;
    const bool recent = est.st_mtim.tv_sec > cutoff_sec ||
                        (est.st_mtim.tv_sec == cutoff_sec && est.st_mtim.tv_nsec >= cutoff_nsec);
    if (!recent) continue;
    fs::path full = fs::path(source_dir) / entry->d_name;
    kept.emplace_back(text_of(full), std::move(full));
  }
  dir.reset();
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (kept.empty())
    return std::unexpected("No files modified within the last " + std::to_string(lookback_days) +
                           " days in " + source_dir);

  std::vector<ZipSource> files;
  files.reserve(kept.size());
  for (auto& [text, full] : kept) {
    if (!full.has_filename()) return std::unexpected("Failed to get filename from " + text);
    std::string name = text_of(full.filename());
    std::replace(name.begin(), name.end(), '\\', '_');
    std::replace(name.begin(), name.end(), '/', '_');
    files.push_back({std::move(full), std::move(name)});
  }
  auto archive = create_archive(output_path, now, true);
  if (!archive) return std::unexpected(archive.error());
  auto written = pack(*archive->writer, files, archive->id);
  if (!written) return std::unexpected(written.error());
  if (auto ok = archive->writer->finish(); !ok)
    return std::unexpected("Failed to finalize ZIP file " + output_path + ": " + ok.error());
  log_info("Recent files ZIP created: " + source_dir + " -> " + output_path + " (" +
           std::to_string(*written) + " files, " + std::to_string(lookback_days) + " days)");
  return output_path;
}

namespace {

template <class Body>
ZipAnswer run_task(std::string_view failed_prefix, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(failed_prefix) + e.what());
  } catch (...) {
    return std::unexpected(std::string(failed_prefix) + "background task failed");
  }
}

}  // namespace

ZipAnswer zip_directory(const std::string& source_dir, const std::string& output_zip_path) {
  return run_task("ZIP directory task failed: ",
                  [&] { return zip_directory_blocking(source_dir, output_zip_path); });
}

ZipAnswer extract_zip(const std::string& zip_path, const std::string& dest_dir) {
  return run_task("Extraction task failed: ",
                  [&] { return extract_zip_blocking(zip_path, dest_dir); });
}

ZipAnswer create_recent_files_zip(const std::string& source_dir, const std::string& output_path,
                                  std::uint32_t lookback_days) {
  return run_task("ZIP creation task failed: ", [&] {
    return recent_files_zip_blocking(source_dir, output_path, lookback_days);
  });
}

}  // namespace quarvel::misc
