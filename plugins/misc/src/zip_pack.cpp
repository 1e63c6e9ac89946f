// Packing: a folder tree, or a folder's recently changed files, into a new archive. Files are
// read and deflated on worker threads in a bounded window ahead of the writer, which writes them
// strictly in list order, so the archive does not depend on timing.

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/io_error.h"
#include "common/path_parts.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "plugins/misc/src/zip_archive.h"
#include "plugins/misc/src/zip_commands.h"
#include "plugins/misc/src/zip_support.h"

namespace quarvel::misc {

namespace fs = std::filesystem;
using namespace zip_support;

namespace {

// Files up to this size are read and compressed whole on worker threads; larger ones are
// streamed through the writer so memory stays bounded.
constexpr std::uint64_t kWholeFileLimit = 4u << 20;

// Path components as a comparison sees them: repeated separators and inner "." collapse, a
// trailing separator is ignored, a leading root or "." is kept.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the text behind `path`, so that text must outlive the result. For example
  // "/a//b/./c/" gives "/", "a", "b", "c", and "./a" gives ".", "a".
  std::vector<std::string_view> out;
  if (!path.empty() && common::is_separator(path[0])) out.emplace_back("/");
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = start;
    while (end < path.size() && !common::is_separator(path[end])) ++end;
    const std::string_view part = path.substr(start, end - start);
    // An empty part comes from a leading, doubled or trailing separator. A "." is kept only at
    // offset 0, so "/./a" loses it.
    if (!part.empty() && (part != "." || (start == 0))) out.push_back(part);
    start = end + 1;
  }
  return out;
}

// Answers the part of `path` below `root`, or nullopt when `root` is not a leading part of it.
// Whole components are compared, so "/ab" is not below "/a". When the two are equal the answer is
// an empty path, not nullopt.
std::optional<fs::path> strip_root(const fs::path& path, const fs::path& root) {
  // Both texts are held in named variables because the component views refer to them until the
  // end.
  const std::string path_text = platform::utf8_from_path(path);
  const std::string root_text = platform::utf8_from_path(root);
  const auto p = components(path_text);
  const auto r = components(root_text);
  // The length is tested first because std::equal reads as many parts from `p` as `r` has.
  if (r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  fs::path rest;
  for (std::size_t i = r.size(); i < p.size(); ++i) rest /= platform::path_from_utf8(p[i]);
  return rest;
}

// What a worker hands the writer for one file. `error` is set for the two failed kinds, `file` for
// stream and `entry` for ready; with skip, which is the starting value, none of them is used.
struct Prepared {
  enum class Kind { ready, stream, skip, open_failed, read_failed } kind = Kind::skip;
  std::string error;
  platform::File file;
  DeflatedEntry entry;
};

// The archive being written, so that packing a folder that holds it leaves it out.
using OutputId = std::optional<platform::FileId>;

// Runs on a worker thread. `deflater` and `raw` belong to that worker and are reused from file to
// file. Failures are returned as a kind rather than reported here, so that `pack` can raise them
// in list order.
Prepared prepare(const ZipSource& source, const OutputId& output, Deflater& deflater,
                 std::vector<unsigned char>& raw) {
  Prepared out;
  // Without waiting, so that a node swapped for a pipe after listing cannot stall the walk.
  auto file = platform::File::open_read(platform::utf8_from_path(source.full_path),
                                        platform::File::Wait::refused);
  if (!file) {
    out.kind = Prepared::Kind::open_failed;
    out.error = error_text(file.error());
    return out;
  }
  std::uint64_t size = 0;
  if (auto info = file->info()) {
    // Both packing commands list their files before the archive is created, so this catches an
    // output file that already stood in the folder. Comparing ids recognises it even when it is
    // reached by another spelling of its path. The kind is still skip.
    if (output && info->id == *output) return out;  // the archive itself
    // A file of exactly 4 MiB is still read whole; one byte more is streamed. The open file itself
    // is passed on, so the writer reads the same file that was examined here.
    if (info->size > kWholeFileLimit) {
      out.kind = Prepared::Kind::stream;
      out.file = std::move(*file);
      return out;
    }
    size = info->size;
  }
  // The spare byte leaves room for the read that finds the end: a file of 100,000 bytes gets a
  // buffer of 100,001, and the last read answers 0 without the buffer being doubled. When the size
  // is unknown it counts as 0 and reading starts with 64 KiB.
  raw.resize(std::max<std::size_t>(static_cast<std::size_t>(size) + 1, 64 * 1024));
  std::size_t used = 0;
  while (true) {
    // A file may have grown since its size was asked. A full buffer must grow before the next
    // read, because a read with no room could not be told from the end of the file.
    if (used == raw.size()) raw.resize(raw.size() * 2);
    auto n = file->read(raw.data() + used, raw.size() - used);
    if (!n) {
      out.kind = Prepared::Kind::read_failed;
      out.error = error_text(n.error());
      return out;
    }
    if (*n == 0) break;
    used += *n;
  }
  const std::span<const unsigned char> data(raw.data(), used);
  // Size, checksum and compressed data are all taken from the bytes actually read, not from the
  // size asked earlier, so they agree even if the file changed in between.
  out.entry.size = used;
  out.entry.crc = static_cast<std::uint32_t>(::crc32_z(0, data.data(), data.size()));
  deflater.compress_all(data, out.entry.data);
  out.kind = Prepared::Kind::ready;
  return out;
}

// The calling thread is the only one that touches `writer`; the workers only fill slots. Answers
// the number of entries written, which leaves out skipped files. The first failure in list order
// ends the packing, even if a later file failed sooner.
[[nodiscard]] std::expected<std::size_t, std::string> pack(ZipWriter& writer,
                                                           const std::vector<ZipSource>& files,
                                                           const OutputId& output) {
  const std::size_t count = files.size();
  // hardware_concurrency may answer 0, which the clamp turns into 1. Three files on 16 cores get 3
  // threads, a hundred files get 8, and an empty list gets none and answers 0.
  const std::size_t threads = std::min<std::size_t>(
      count, std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8));
  // How many files may be claimed beyond those the writer has taken. With 8 threads it is 18,
  // which bounds the prepared entries held in memory and the large files held open.
  const std::size_t window = 2 * threads + 2;

  std::mutex mutex;
  std::condition_variable changed;
  // One slot per file, at the file's position in the list and empty until its worker is done. The
  // vector is never resized, so a slot stays where it is while the threads run.
  std::vector<std::optional<Prepared>> slots(count);
  // `next` is the first file not yet claimed and `consumed` the number the writer has taken. These
  // two, `stop` and the slots are touched only under `mutex`.
  std::size_t next = 0, consumed = 0;
  bool stop = false;

  std::vector<std::jthread> workers;
  // The flag is set under the lock so that a worker about to wait cannot miss it. Clearing the
  // vector joins the threads; a worker in the middle of a file finishes that file first.
  auto stop_workers = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    workers.clear();
  };
  // Stops the workers on every way out, early returns and exceptions included. Declared last, it
  // is destroyed first, while the shared state still exists. Without it the jthread destructors
  // would wait for workers that are themselves waiting for the window to move.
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
          // With one thread the window is 4, so files 0 to 3 may be claimed at once and file 4
          // only after the writer has taken file 0. The file the writer waits for is always inside
          // the window, so the two sides cannot block each other.
          changed.wait(lock, [&] { return stop || next >= count || next < consumed + window; });
          if (stop || next >= count) return;
          i = next++;
        }
        Prepared p;
        // An exception leaving a thread would end the program. Turned into a failed slot, it also
        // wakes the writer, which would otherwise wait for this file forever.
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
        // Workers and writer wait on the same condition variable for different things, so all are
        // woken; a single wake-up could go to a thread that cannot proceed.
        changed.notify_all();
      }
    });
  }

  std::size_t written = 0;
  std::vector<unsigned char> chunk;
  // Slots are taken strictly by index: if file 5 is ready before file 4, it stays in its slot
  // until file 4 has been written.
  for (std::size_t i = 0; i < count; ++i) {
    Prepared p;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slots[i].has_value(); });
      p = std::move(*slots[i]);
      slots[i].reset();
      // Moves the window on by one before the entry is written, so the workers carry on during the
      // write.
      consumed = i + 1;
    }
    changed.notify_all();
    const ZipSource& source = files[i];
    switch (p.kind) {
      case Prepared::Kind::skip:
        // Continues the outer loop, passing over the count at its end.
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
      // A large file is read and compressed here, piece by piece, while the workers prepare the
      // files after it. The entry must be started, written and finished before the next one
      // begins.
      case Prepared::Kind::stream: {
        if (auto ok = writer.start_entry(source.entry_name); !ok)
          return std::unexpected("Failed to add ZIP entry " + source.entry_name + ": " +
                                 ok.error());
        chunk.resize(kCopyChunk);
        while (true) {
          auto n = p.file.read(chunk.data(), chunk.size());
          if (!n)
            return std::unexpected("Failed to write ZIP entry " + source.entry_name + ": " +
                                   error_text(n.error()));
          if (*n == 0) break;
          if (auto ok = writer.write({chunk.data(), *n}); !ok)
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

// `id` stays empty when the new file's identity cannot be read; `prepare` then leaves no file out.
struct OpenedArchive {
  std::unique_ptr<ZipWriter> writer;
  OutputId id;
};

// Creates the output's parent folders and the archive file, and reads the entries' timestamp.
[[nodiscard]] std::expected<OpenedArchive, std::string> create_archive(
    const std::string& output, std::chrono::system_clock::time_point now_hint, bool use_hint) {
  if (has_nul(output))
    return std::unexpected("Failed to create ZIP file " + output + ": " + nul_text(output));
  const fs::path out_path = platform::path_from_utf8(output);
  const fs::path parent = out_path.parent_path();
  if (const auto err = create_dir_all(parent))
    return std::unexpected("Failed to create output directory " + text_of(parent) + ": " +
                           error_text(err));
  // An existing file loses its content here, so the callers do their listing and checks first: a
  // source that cannot be listed leaves an earlier archive untouched.
  auto file = platform::File::create_truncate(output);
  if (!file)
    return std::unexpected("Failed to create ZIP file " + output + ": " +
                           common::io_error_text(file.error()));
  // Must be read before the file is moved into the writer below.
  OutputId id;
  if (auto info = file->info()) id = info->id;
  const auto stamp = to_dos_datetime(use_hint ? now_hint : std::chrono::system_clock::now());
  return OpenedArchive{std::make_unique<ZipWriter>(std::move(*file), stamp), id};
}

// Lists `dir` (at `folder`) and the folders below it, opened by name without following links.
[[nodiscard]] std::expected<void, std::string> collect_below(const fs::path& root,
                                                             const fs::path& folder,
                                                             const platform::Folder& dir,
                                                             std::vector<ZipSource>& list) {
  auto entries = dir.entries();
  if (!entries)
    return std::unexpected("read_dir entry " + text_of(folder) + ": " +
                           error_text(entries.error()));
  for (const auto& entry : *entries) {
    const fs::path path = folder / platform::path_from_utf8(entry.name);
    if (entry.kind == platform::FileKind::directory) {
      // Opened through its parent's handle, so a folder replaced by a link after the listing is
      // not followed. Each level keeps its folder open while the ones below are walked.
      auto sub = dir.open_folder(entry.name);
      if (!sub)
        return std::unexpected("read_dir " + text_of(path) + ": " + error_text(sub.error()));
      if (auto ok = collect_below(root, path, *sub, list); !ok) return ok;
      continue;
    }
    // Links are never followed or stored; sockets, pipes and devices hold no file content.
    if (entry.kind != platform::FileKind::regular) continue;
    // With root "/data", the file "/data/a/b.txt" gets the entry name "a/b.txt".
    const auto rest = strip_root(path, root);
    if (!rest)
      return std::unexpected("path not under root: " + text_of(path) + " root " + text_of(root));
    std::string name = text_of(*rest);
    // Entry names in a ZIP use forward slashes. This comes before the check below so that a
    // leading "..\" is caught as "../" too.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.starts_with("../") || name == "..")
      return std::unexpected("unsafe ZIP entry name: " + name);
    list.push_back({path, std::move(name)});
  }
  return {};
}

}  // namespace

// Only this top folder is opened by its path. On an error the entries already appended stay in
// `list`.
std::expected<void, std::string> collect_zip_entries(const fs::path& root, const fs::path& folder,
                                                     std::vector<ZipSource>& list) {
  auto dir = platform::Folder::open(platform::utf8_from_path(folder));
  if (!dir) return std::unexpected("read_dir " + text_of(folder) + ": " + error_text(dir.error()));
  return collect_below(root, folder, *dir, list);
}

// A folder without any files still gives an archive, one with no entries, unlike the recent files
// command, which answers an error.
ZipAnswer zip_directory_blocking(const std::string& source_dir,
                                 const std::string& output_zip_path) {
  if (has_nul(source_dir) || !is_folder(platform::path_from_utf8(source_dir)))
    return std::unexpected("Source is not a directory: " + source_dir);
  std::vector<ZipSource> files;
  const fs::path source = platform::path_from_utf8(source_dir);
  if (auto ok = collect_zip_entries(source, source, files); !ok) return std::unexpected(ok.error());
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

ZipAnswer recent_files_zip_blocking(const std::string& source_dir, const std::string& output_path,
                                    std::uint32_t lookback_days) {
  return recent_files_zip_blocking(source_dir, output_path, lookback_days,
                                   std::chrono::system_clock::now());
}

// Looks only at the files directly in the folder, not below it. The archive is created only once
// at least one file qualifies, so an empty result does not truncate an earlier one.
ZipAnswer recent_files_zip_blocking(const std::string& source_dir, const std::string& output_path,
                                    std::uint32_t lookback_days,
                                    std::chrono::system_clock::time_point now) {
  if (lookback_days == 0) return std::unexpected("lookback_days must be greater than 0");
  if (has_nul(source_dir)) return std::unexpected("Source directory does not exist: " + source_dir);
  const auto source = platform::file_info(source_dir);
  if (!source) return std::unexpected("Source directory does not exist: " + source_dir);
  if (source->kind != platform::FileKind::directory)
    return std::unexpected("Source path is not a directory: " + source_dir);

  // Seconds from 1601-01-01 to 1970-01-01: a cutoff before the earliest representable time
  // falls back to the Unix epoch.
  constexpr std::int64_t kBefore1970 = 11'644'473'600;
  const auto since_epoch = now.time_since_epoch();
  // Rounds down rather than towards zero so that the nanoseconds are never negative: 0.25 s before
  // 1970 becomes -1 s and 750,000,000 ns. They go into an unsigned field below.
  std::int64_t cutoff_sec = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  std::int64_t cutoff_nsec = (std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch) -
                              std::chrono::seconds(cutoff_sec))
                                 .count();
  // Widened before multiplying, since 32 bits would overflow from 49,711 days on. Seven days take
  // off 604,800 seconds.
  cutoff_sec -= static_cast<std::int64_t>(lookback_days) * 86'400;
  // For example, 200,000 days before second 1,000,000,000 is -16,280,000,000, which is below the
  // limit, so the cutoff becomes 0 and files dated before 1970 are left out.
  if (cutoff_sec < -kBefore1970) cutoff_sec = cutoff_nsec = 0;

  // The path text is kept beside the path as the sort key, so the sort need not convert it at each
  // comparison.
  std::vector<std::pair<std::string, fs::path>> kept;
  {
    auto dir = platform::Folder::open(source_dir);
    if (!dir)
      return std::unexpected("Failed to read directory " + source_dir + ": " +
                             error_text(dir.error()));
    auto entries = dir->entries();
    if (!entries) {
      log_warn("Skip unreadable directory entry when creating ZIP: " + source_dir + " (" +
               error_text(entries.error()) + ")");
      // Replaces the error with an empty listing, so the command goes on and answers that no
      // recent files were found.
      entries.emplace();
    }
    const platform::FileTime cutoff{cutoff_sec, static_cast<std::uint32_t>(cutoff_nsec)};
    for (const auto& entry : *entries) {
      auto info = dir->entry_info(entry.name);
      // A file that vanished or cannot be examined since the listing is left out without an error.
      // One modified exactly at the cutoff is kept.
      if (!info || info->kind != platform::FileKind::regular || info->modified < cutoff) continue;
      fs::path full = platform::path_from_utf8(source_dir) / platform::path_from_utf8(entry.name);
      kept.emplace_back(text_of(full), std::move(full));
    }
  }
  // A folder's listing order is up to the file system; sorting by path text gives the entries a
  // fixed order.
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
    // The archive is flat, so a separator inside a name must not turn into a folder: "a\b.txt" is
    // stored as "a_b.txt".
    std::replace(name.begin(), name.end(), '\\', '_');
    std::replace(name.begin(), name.end(), '/', '_');
    files.push_back({std::move(full), std::move(name)});
  }
  // The same `now` that set the cutoff stamps the entries.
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

}  // namespace quarvel::misc
