#pragma once

// The path plugin's texts: joining and taking apart paths the way web code knows from its own
// path libraries (separators collapsed, "." and ".." resolved lexically, nothing looked up on
// disk), under the rules of either system. POSIX paths have "/" alone; Windows paths take "\"
// and "/" alike, are written with "\", and begin with a drive ("C:\", or "C:" relative to that
// drive's folder), a share ("\\server\share\") or a bare "\" (the current drive's root).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/path_parts.h"
#include "shell/json.h"

namespace quarvel::shell::core {

using common::PathRules;

[[nodiscard]] std::string path_normalize(std::string_view path, PathRules rules);
[[nodiscard]] std::string path_join(const std::vector<std::string>& paths, PathRules rules);
// From the last absolute path of `paths` (on Windows a rooted or drive-relative one takes its
// drive from an earlier one), else from `cwd`.
[[nodiscard]] std::string path_resolve(const std::vector<std::string>& paths, std::string_view cwd,
                                       PathRules rules);
// The parent folder: none for a root or an empty path.
[[nodiscard]] Result<std::string> path_dirname(std::string_view path, PathRules rules);
// The extension without its dot; a leading dot ("hidden" files) starts none.
[[nodiscard]] Result<std::string> path_extname(std::string_view path, PathRules rules);
// The last name, without `ext` when it ends so (and is more than `ext`).
[[nodiscard]] Result<std::string> path_basename(std::string_view path,
                                                const std::optional<std::string>& ext,
                                                PathRules rules);

}  // namespace quarvel::shell::core
