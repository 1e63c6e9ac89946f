/*
 * Switches the workspace to a named folder, or back to the home's own. Applying checks the target
 * against the current workspace and the home, creates it, copies the tree and stores the override
 * last; clearing removes the stored file and sees that the home's own folder exists. Folders are
 * resolved to canonical form before they are compared. A failure returns at once, and what was
 * already created or copied stays.
 */
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/atomic_write.h"
#include "common/path_parts.h"
#include "common/utf8_chars.h"
#include "platform/path_text.h"
#include "plugins/gateway/src/log_lines.h"
#include "plugins/gateway/src/workspace.h"

namespace quarvel::gateway {

namespace {

// Shared by several refusals: blank or relative text, a path that is not a directory, and a target
// inside the home.
constexpr const char* kInvalid = "WORKSPACE_PATH_INVALID";

std::unexpected<GatewayError> refused(const char* code) {
  return std::unexpected(GatewayError::path(code));
}

// Without a trailing separator, so "/a/b/" and "/a/b" compare alike.
fs::path without_trailing_separator(fs::path p) {
  // Normalising "/a/b/" leaves an empty last component, which starts_with would count as one more
  // name to match; a bare root has no relative part and is kept whole.
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Names compare as the system compares them: on Windows a folder spelt in other letters is the
// same folder, and a target must not slip past the checks below that way.
bool same_name(const fs::path& a, const fs::path& b) {
  return platform::path_case_key(platform::utf8_from_path(a)) ==
         platform::path_case_key(platform::utf8_from_path(b));
}

// Compares whole components, not characters: "/a/bc" does not start with "/a/b". A path starts
// with itself, which compare relies on to find equal paths.
bool starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || !same_name(*p, *q)) return false;
  }
  return true;
}

// The canonical form of an existing folder: a directory that is not a link, or refused.
[[nodiscard]] GatewayResult<fs::path> resolve_folder(const fs::path& path) {
  std::error_code ec;
  // Fails when the folder does not exist, and follows links, so a folder reached through a link
  // compares equal to the folder itself.
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(GatewayError::file(ec));
  canonical = plain_path(canonical);
  const auto status = fs::symlink_status(canonical, ec);
  if (ec || !fs::is_directory(status)) return refused(kInvalid);
  return without_trailing_separator(canonical);
}

// The order decides the code. Equal paths pass both prefix tests, so they are caught first. With
// home /h and current /h/ws, the target /h/ws/a is nested, /h is an ancestor, and /h/x, inside the
// home but beside the workspace, is invalid.
std::optional<const char*> compare(const fs::path& target, const fs::path& current,
                                   const fs::path& home) {
  if (starts_with(target, current) && starts_with(current, target)) return "WORKSPACE_SAME_PATH";
  if (starts_with(target, current)) return "WORKSPACE_PATH_NESTED";
  if (starts_with(current, target)) return "WORKSPACE_PATH_ANCESTOR";
  if (starts_with(target, home)) return kInvalid;
  return std::nullopt;
}

}  // namespace

GatewayResult<std::uint64_t> copy_workspace_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(GatewayError::file(ec));
  std::uint64_t copied = 0;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(GatewayError::file(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(GatewayError::file(ec));
    const fs::path destination = target / it->path().filename();
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(GatewayError::file(ec));
    // The status describes the link itself, not what it points to; following it could leave the
    // source tree or run in a circle.
    if (fs::is_symlink(status)) {
      GW_WARN(kWorkspaceTarget, "Skipped non-regular workspace entry during copy: path={}",
              lossy_text(it->path()));
      continue;
    }
    if (fs::is_directory(status)) {
      auto nested = copy_workspace_tree(it->path(), destination);
      if (!nested) return nested;
      copied += *nested;
      continue;
    }
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(GatewayError::file(ec));
    ec = copy_replacing(it->path(), destination);
    if (ec) return std::unexpected(GatewayError::file(ec));
    ++copied;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // done; without this check a partial copy would be reported as whole.
  if (ec) return std::unexpected(GatewayError::file(ec));
  return copied;
}

std::string workspace_file_text(const fs::path& folder) {
  // dump supplies the quotes and the escapes, so C:\work is stored as "C:\\work".
  return "{\n  \"workspaceDir\": " + nlohmann::json(lossy_text(folder)).dump() + "\n}";
}

GatewayResult<void> write_workspace_override(const GatewayFolders& folders,
                                             const fs::path& folder) {
  auto path = workspace_config_path(folders);
  if (!path) return std::unexpected(path.error());
  auto written = common::write_file_atomically(path->string(), workspace_file_text(folder));
  if (!written) return std::unexpected(GatewayError::file(written.error().code));
  return {};
}

GatewayResult<WorkspaceApplyResult> apply_workspace_directory(const GatewayFolders& folders,
                                                              std::string_view directory) {
  const auto started = std::chrono::steady_clock::now();
  const std::string trimmed(common::trim_unicode_white_space(directory));
  if (trimmed.empty() || !common::is_absolute_path_text(trimmed, common::native_path_rules()))
    return refused(kInvalid);
  const fs::path target = plain_path(platform::path_from_utf8(trimmed));

  auto current_layout = effective_home_layout(folders);
  if (!current_layout) return std::unexpected(current_layout.error());
  auto default_layout = home_layout(folders);
  if (!default_layout) return std::unexpected(default_layout.error());

  auto current = resolve_folder(current_layout->workspace);
  if (!current) return std::unexpected(current.error());
  auto home = resolve_folder(default_layout->home);
  if (!home) return std::unexpected(home.error());
  // Checked before anything is created, so a refused folder is never left behind.
  std::error_code ec;
  // The target may not exist yet: weakly_canonical resolves the leading part that does and
  // normalises the rest, so links in that part are already followed here.
  const auto planned = without_trailing_separator(plain_path(fs::weakly_canonical(target, ec)));
  if (ec) return std::unexpected(GatewayError::file(ec));
  if (auto code = compare(planned, *current, *home)) return refused(*code);

  fs::create_directories(target, ec);
  if (ec) return std::unexpected(GatewayError::file(ec));
  auto resolved = resolve_folder(target);
  if (!resolved) return std::unexpected(resolved.error());
  // The folder exists now, so its full path can be resolved; the same rules are applied to that
  // location before any file is copied.
  if (auto code = compare(*resolved, *current, *home)) return refused(*code);

  auto copied = copy_workspace_tree(current_layout->workspace, target);
  if (!copied) return std::unexpected(copied.error());
  // Written last, so a failed copy leaves the previous override in force.
  if (auto written = write_workspace_override(folders, target); !written)
    return std::unexpected(written.error());
  GW_INFO(kWorkspaceTarget,
          "Applied workspace directory override: source={}, target={}, copied_files={}, "
          "elapsed_ms={}",
          lossy_text(current_layout->workspace), lossy_text(target), *copied, elapsed_ms(started));
  return WorkspaceApplyResult{lossy_text(target), *copied};
}

GatewayResult<WorkspaceClearResult> clear_workspace_override(const GatewayFolders& folders) {
  auto path = workspace_config_path(folders);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A missing file is not an error, so clearing twice is allowed.
  if (fs::exists(*path, ec)) {
    fs::remove(*path, ec);
    if (ec) return std::unexpected(GatewayError::file(ec));
  }
  auto layout = home_layout(folders);
  if (!layout) return std::unexpected(layout.error());
  // The home's own folder may be missing if an override applied from the start; one that exists
  // keeps its content.
  fs::create_directories(layout->workspace, ec);
  if (ec) return std::unexpected(GatewayError::file(ec));
  GW_INFO(kWorkspaceTarget, "Cleared workspace directory override: workspace={}",
          lossy_text(layout->workspace));
  return WorkspaceClearResult{lossy_text(layout->workspace)};
}

}  // namespace quarvel::gateway
