/*
 * Prepares the gateway's home directory: creates its folders, copies the bundled config in,
 * deletes retired preset files and deploys one bundled executable, in that order. Files are copied
 * only when their contents differ from what is already in place. For the executable, a small
 * record of file identities, sizes and times lets a later run skip reading both copies. Errors are
 * returned as values and stop the preparation, except that a failed deployment only causes a
 * warning.
 */
#include "plugins/gateway/src/home.h"

#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "common/atomic_write.h"
#include "common/path_parts.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "plugins/gateway/src/log_lines.h"
#include "plugins/gateway/src/workspace.h"

namespace quarvel::gateway {

namespace {

// Paths are relative to the home directory. The size is spelled out: removing an entry without
// lowering it would leave a null pointer that remove_retired_presets uses as a path. A file that
// is listed here and still bundled would be copied in and deleted again on each run.
constexpr std::array<const char*, 20> kRetiredPresets = {
    "agents/avatar-agent/backend-engineer.toml",
    "agents/avatar-agent/career-coach.toml",
    "agents/avatar-agent/code-reviewer.toml",
    "agents/avatar-agent/data-analyst.toml",
    "agents/avatar-agent/finance-budget-coach.toml",
    "agents/avatar-agent/frontend-engineer.toml",
    "agents/avatar-agent/growth-operator.toml",
    "agents/avatar-agent/learning-coach.toml",
    "agents/avatar-agent/product-designer.toml",
    "agents/avatar-agent/product-manager.toml",
    "agents/avatar-agent/project-operator.toml",
    "agents/avatar-agent/qa-engineer.toml",
    "agents/avatar-agent/research-analyst.toml",
    "agents/avatar-agent/wellness-coach.toml",
    "agents/avatar-agent/writer-editor.toml",
    "agents/sub-agent/evidence-collector-subagent.toml",
    "agents/sub-agent/executor-subagent.toml",
    "agents/sub-agent/planner-subagent.toml",
    "agents/sub-agent/summarizer-subagent.toml",
    "agents/sub-agent/validator-subagent.toml",
};

std::unexpected<GatewayError> file_error(const std::error_code& ec) {
  return std::unexpected(GatewayError::file(ec));
}

// File streams report that they failed but not why, so needs_copy falls back on this general code.
std::error_code io_error() {
  return std::make_error_code(std::errc::io_error);
}

// What any rewrite, replacement or truncation of a file changes: which entry it is, its size,
// and its modification and change times.
struct FileFacts {
  platform::FileId id;
  std::uint64_t size = 0;
  platform::FileTime modified;
  platform::FileTime changed;
  bool operator==(const FileFacts&) const = default;
};
using DeployedPair = std::pair<FileFacts, FileFacts>;  // the shipped binary, the deployed one

// Gives nothing for a missing file or anything but a regular one. deploy_pellisor then cannot
// match the record and compares the contents instead.
std::optional<FileFacts> facts_of(const fs::path& path) {
  auto info = platform::file_info(platform::utf8_from_path(path));
  if (!info || info->kind != platform::FileKind::regular) return std::nullopt;
  return FileFacts{info->id, info->size, info->modified, info->changed};
}

// One line per file: device, index, size, then the two times as seconds and nanoseconds.
std::string record_text(const DeployedPair& pair) {
  std::ostringstream out;
  for (const auto* f : {&pair.first, &pair.second})
    out << f->id.device << ' ' << f->id.index << ' ' << f->size << ' ' << f->modified.seconds << ' '
        << f->modified.nanoseconds << ' ' << f->changed.seconds << ' ' << f->changed.nanoseconds
        << '\n';
  return out.str();
}

// Reads the fourteen numbers in the order record_text writes them, so the two functions have to
// change together. A short or malformed record counts as none, which leads to a full comparison.
std::optional<DeployedPair> read_record(const fs::path& path) {
  auto text = platform::read_regular_file(platform::utf8_from_path(path), 512);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  DeployedPair pair;
  for (auto* f : {&pair.first, &pair.second})
    in >> f->id.device >> f->id.index >> f->size >> f->modified.seconds >>
        f->modified.nanoseconds >> f->changed.seconds >> f->changed.nanoseconds;
  if (in.fail()) return std::nullopt;
  return pair;
}

// Only a change time this far in the past is trusted: the system may keep change times coarser
// than the moments between two writes, so a file rewritten right after it was recorded could
// still show the recorded time.
constexpr auto kSettledAfter = std::chrono::seconds(2);

// Works in whole seconds with a strict comparison. With now at 100.5 s the limit is 98.5 cut to
// 98, so a change at second 97 is settled and one at second 98 is not.
bool settled(const FileFacts& facts, std::chrono::system_clock::time_point now) {
  if (facts.changed == platform::FileTime{}) return false;  // a file system that keeps none
  const auto limit =
      std::chrono::duration_cast<std::chrono::seconds>((now - kSettledAfter).time_since_epoch());
  return facts.changed.seconds < limit.count();
}

}  // namespace

GatewayResult<bool> needs_copy(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // A target that is missing or cannot be examined counts as needing a copy, leaving it to the
  // copy to report a real problem.
  if (!fs::exists(target, ec) || ec) return true;
  const auto source_size = fs::file_size(source, ec);
  if (ec) return file_error(ec);
  const auto target_size = fs::file_size(target, ec);
  if (ec) return file_error(ec);
  // Different sizes settle the question without opening either file.
  if (source_size != target_size) return true;
  std::ifstream a(source, std::ios::binary);
  std::ifstream b(target, std::ios::binary);
  if (!a || !b) return file_error(io_error());
  std::vector<char> chunk_a(65536), chunk_b(65536);
  // A short read at the end of a file sets eof and fail but not bad, so only real read errors are
  // reported. Two equal files of 100000 bytes give chunks of 65536 and 34464, then 0, and the zero
  // ends the loop with "no copy needed".
  for (;;) {
    a.read(chunk_a.data(), static_cast<std::streamsize>(chunk_a.size()));
    b.read(chunk_b.data(), static_cast<std::streamsize>(chunk_b.size()));
    if (a.bad() || b.bad()) return file_error(io_error());
    const auto got_a = a.gcount();
    const auto got_b = b.gcount();
    if (got_a != got_b) return true;
    if (got_a == 0) return false;
    if (!std::equal(chunk_a.begin(), chunk_a.begin() + got_a, chunk_b.begin())) return true;
  }
}

// Returns the number of files copied, nested folders included. It only adds and replaces: files
// found only in the target stay. After an error, the files already copied remain in place.
GatewayResult<std::uint64_t> sync_folder(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    fs::create_directories(target, ec);
    if (ec) return file_error(ec);
  }
  std::uint64_t copied = 0;
  fs::directory_iterator it(source, ec);
  if (ec) return file_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return file_error(ec);
    const auto name = it->path().filename();
    // Skipped at every level. A folder holding only a .keep still appears in the target, because
    // the nested call creates its folder before looking at the entries.
    if (name == ".DS_Store" || name == ".keep") continue;
    const fs::path destination = target / name;
    // Kept apart from ec: an entry whose type cannot be read is not treated as a directory and
    // goes on to the file steps below, which return their own errors.
    std::error_code kind_error;
    if (fs::is_directory(it->path(), kind_error)) {
      auto nested = sync_folder(it->path(), destination);
      if (!nested) return nested;
      copied += *nested;
      continue;
    }
    auto copy = needs_copy(it->path(), destination);
    if (!copy) return std::unexpected(copy.error());
    if (!*copy) continue;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return file_error(ec);
    if (auto copy_error = copy_replacing(it->path(), destination)) return file_error(copy_error);
    ++copied;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check can run; this one catches that error.
  if (ec) return file_error(ec);
  return copied;
}

GatewayResult<std::uint64_t> remove_retired_presets(const fs::path& home) {
  std::uint64_t removed = 0;
  for (const char* relative : kRetiredPresets) {
    const fs::path path = home / relative;
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // Absent or unreadable entries are passed over, and so are directories that happen to carry a
    // listed name. Only a removal that fails is an error.
    if (ec || !fs::exists(status)) continue;
    if (fs::is_directory(status)) continue;
    fs::remove(path, ec);
    if (ec) return file_error(ec);
    ++removed;
  }
  if (removed > 0)
    GW_INFO(kPathsTarget, "Removed retired bundled Agent presets: removed_files={}, home={}",
            removed, lossy_text(home));
  return removed;
}

// The result says how the target was found to be current: recorded means the facts matched the
// record, compared means the contents were read and equal, and copied means the target was
// replaced.
GatewayResult<PellisorCheck> deploy_pellisor(const GatewayFolders& folders, const fs::path& bin,
                                             std::chrono::system_clock::time_point now) {
  auto source = find_bundled_binary(folders, "agent", "pellisor");
  if (!source) return std::unexpected(source.error());
  const std::string name = "pellisor" + std::string(platform::executable_suffix());
  const fs::path target = bin / name;
  // Stays empty when there is no application data directory; each call then compares the contents
  // and writes no record.
  std::optional<fs::path> record;
  if (auto data = folders.app_data_dir()) record = plain_path(*data) / kPellisorRecordName;

  // Comparing the two binaries reads both whole at every start. When both are still exactly
  // the files that were last found equal, they still are.
  auto check = PellisorCheck::recorded;
  const auto source_facts = facts_of(*source);
  const auto target_facts = facts_of(target);
  const bool as_recorded = record && source_facts && target_facts &&
                           read_record(*record) == DeployedPair{*source_facts, *target_facts};
  if (!as_recorded) {
    auto copy = needs_copy(*source, target);
    if (!copy) return std::unexpected(copy.error());
    check = *copy ? PellisorCheck::copied : PellisorCheck::compared;
  }
  if (check == PellisorCheck::copied) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return file_error(ec);
    const fs::path temp = bin / (name + ".tmp");
    const fs::path backup = bin / (name + ".bak");
    // Clears leftovers of an interrupted deployment. Errors are not examined here, as ec is
    // overwritten by the copy that follows.
    fs::remove(temp, ec);
    fs::remove(backup, ec);
    ec = copy_replacing(*source, temp);
    if (ec) return file_error(ec);
    const bool had_target = fs::exists(target, ec);
    if (had_target) {
      // The new binary is already complete under its temporary name before the old one is moved
      // aside, so the target path never holds a partly written file. Between the two renames it is
      // briefly absent.
      fs::rename(target, backup, ec);
      if (ec) return file_error(ec);
    }
    fs::rename(temp, target, ec);
    // Puts the previous binary back where there was one, and returns the error of the failed
    // rename, not that of the restore.
    if (ec) {
      std::error_code restore_error;
      if (fs::exists(backup, restore_error)) fs::rename(backup, target, restore_error);
      return file_error(ec);
    }
    std::error_code ignored;
    fs::remove(backup, ignored);
  }
  if (check != PellisorCheck::recorded && record) {
    // Written only once neither file can still change unseen; until then the next start
    // compares again. A record that cannot be written costs that comparison, nothing more.
    const auto source_now = facts_of(*source);
    const auto target_now = facts_of(target);
    if (source_now && target_now && settled(*source_now, now) && settled(*target_now, now)) {
      std::error_code ec;
      fs::create_directories(record->parent_path(), ec);
      if (!ec)
        (void)common::write_file_atomically(platform::utf8_from_path(*record),
                                            record_text({*source_now, *target_now}));
    }
  }
  std::error_code ec;
  // Logged for all three outcomes, so the line alone does not show that a copy was made; the
  // returned value does.
  GW_INFO(kPathsTarget, "Deployed Pellisor binary: source_exists={}, target={}",
          yes_no(fs::exists(*source, ec)), lossy_text(target));
  return check;
}

GatewayResult<HomeLayout> prepare_home(const GatewayFolders& folders) {
  auto layout = effective_home_layout(folders);
  if (!layout) return layout;
  // The home directory is not in this list; sync_folder creates it if it does not exist yet.
  for (const auto* dir : {&layout->bin, &layout->skills, &layout->workspace}) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return file_error(ec);
  }
  auto resources = resources_dir(folders);
  if (!resources) return std::unexpected(resources.error());
  const fs::path config = *resources / "config";
  std::error_code ec;
  if (!fs::exists(config, ec)) {
    GW_WARN(kPathsTarget, "Bundled config directory is missing; skipping sync: {}",
            lossy_text(config));
  } else {
    auto copied = sync_folder(config, layout->home);
    if (!copied) return std::unexpected(copied.error());
    GW_INFO(kPathsTarget,
            "Synced bundled config into Quarvel home: copied_files={}, source={}, target={}",
            *copied, lossy_text(config), lossy_text(layout->home));
  }
  // Runs after the sync, so the listed presets are gone at the end even if the sync has just
  // brought one in.
  if (auto removed = remove_retired_presets(layout->home); !removed)
    return std::unexpected(removed.error());
  if (auto deployed = deploy_pellisor(folders, layout->bin); !deployed)
    GW_WARN(kPathsTarget, "Failed to deploy Pellisor; browser automation may be unavailable: {}",
            deployed.error().to_string());
  GW_INFO(kPathsTarget,
          "Initialized the gateway home directory: home={}, bin={}, skills={}, workspace={}",
          lossy_text(layout->home), lossy_text(layout->bin), lossy_text(layout->skills),
          lossy_text(layout->workspace));
  return layout;
}

}  // namespace quarvel::gateway
