#pragma once

// The gateway's folders, worked out in one place so that tests and embedders can point every
// one of them elsewhere through FolderOverrides instead of touching the user's real home.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "plugins/gateway/src/error.h"
#include "shell/app.h"

namespace quarvel::gateway {

namespace fs = std::filesystem;

template <class T>
using GatewayResult = std::expected<T, GatewayError>;

// Folders that replace the system's ones; tests and embedders point them at their own places.
struct FolderOverrides {
  std::optional<fs::path> profile_dir;   // the user's profile folder
  std::optional<fs::path> resource_dir;  // the folder that holds `resources`
  std::optional<fs::path> app_data_dir;  // the application's data folder
};

// Resolves the three base folders each time they are asked for.
class GatewayFolders {
 public:
  GatewayFolders(shell::WeakAppHandle app, FolderOverrides overrides)
      : app_(std::move(app)), overrides_(std::move(overrides)) {}

  [[nodiscard]] GatewayResult<fs::path> profile_dir() const;
  // The program's resource folder (its own folder), without `resources`.
  [[nodiscard]] GatewayResult<fs::path> resource_dir() const;
  [[nodiscard]] GatewayResult<fs::path> app_data_dir() const;

 private:
  shell::WeakAppHandle app_;
  FolderOverrides overrides_;
};

struct HomeLayout {
  fs::path home;
  fs::path bin;
  fs::path skills;
  fs::path workspace;
};

// The default layout under the profile folder.
[[nodiscard]] GatewayResult<HomeLayout> home_layout(const GatewayFolders& folders);
// The default layout with the stored workspace override as its workspace.
[[nodiscard]] GatewayResult<HomeLayout> effective_home_layout(const GatewayFolders& folders);

// Without the extended-length prefixes "\\?\UNC\" and "\\?\" that Windows puts in front of
// canonical paths; other paths as they are.
fs::path plain_path(const fs::path& path);

[[nodiscard]] GatewayResult<fs::path> resources_dir(const GatewayFolders& folders);

// resources/<folder>/<name> plus the system's executable suffix, when that file exists.
[[nodiscard]] GatewayResult<fs::path> find_bundled_binary(const GatewayFolders& folders,
                                                          std::string_view folder,
                                                          std::string_view name);

// The shipped runtimes found among `names`, each in a folder of its own name, in the order
// asked; one that is missing is logged and left out.
std::vector<std::pair<std::string, fs::path>> find_runtime_binaries(
    const GatewayFolders& folders, const std::vector<std::string>& names);

// A path as text, with invalid characters replaced.
std::string lossy_text(const fs::path& path);

// Copies the file `from` over whatever file is at `to`. Not std::filesystem::copy_file, which
// on Windows takes every file of the same drive for the source itself (the C runtime gives
// them all the file number 0) and so refuses to replace any.
[[nodiscard]] std::error_code copy_replacing(const fs::path& from, const fs::path& to);

}  // namespace quarvel::gateway
