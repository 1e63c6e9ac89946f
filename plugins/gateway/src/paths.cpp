#include "plugins/gateway/src/paths.h"

#include "common/path_parts.h"
#include "common/utf8.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "plugins/gateway/src/log_lines.h"
#include "plugins/gateway/src/workspace.h"

namespace quarvel::gateway {

namespace {

constexpr const char* kAppGone = "the application is no longer running";

}  // namespace

GatewayResult<fs::path> GatewayFolders::profile_dir() const {
  if (overrides_.profile_dir) return *overrides_.profile_dir;
  // The folder the user's session names as home, as every other per-user folder here and
  // pellisor's own look-up take it.
  if (auto app = app_.lock()) {
    if (auto home = app->path().home_dir()) return *home;
  }
  return std::unexpected(GatewayError::path("Can't access your app folder"));
}

GatewayResult<fs::path> GatewayFolders::resource_dir() const {
  if (overrides_.resource_dir) return *overrides_.resource_dir;
  auto app = app_.lock();
  if (!app) return std::unexpected(GatewayError::path(kAppGone));
  auto dir = app->path().resource_dir();
  if (!dir) return std::unexpected(GatewayError::path(dir.error()));
  return *dir;
}

GatewayResult<fs::path> GatewayFolders::app_data_dir() const {
  if (overrides_.app_data_dir) return *overrides_.app_data_dir;
  auto app = app_.lock();
  if (!app) return std::unexpected(GatewayError::path(kAppGone));
  auto dir = app->path().app_data_dir();
  if (!dir) return std::unexpected(GatewayError::path(dir.error()));
  return *dir;
}

GatewayResult<HomeLayout> home_layout(const GatewayFolders& folders) {
  auto profile = folders.profile_dir();
  if (!profile) return std::unexpected(GatewayError::path("Can't access your app folder"));
  HomeLayout layout;
  layout.home = *profile / ".quarvel";
  layout.bin = layout.home / "bin";
  layout.skills = layout.home / "skills";
  layout.workspace = layout.home / "workspace";
  return layout;
}

GatewayResult<HomeLayout> effective_home_layout(const GatewayFolders& folders) {
  auto layout = home_layout(folders);
  if (!layout) return layout;
  auto override_dir = read_workspace_override(folders);
  if (!override_dir) return std::unexpected(override_dir.error());
  if (*override_dir) layout->workspace = **override_dir;
  return layout;
}

fs::path plain_path(const fs::path& path) {
  const std::string text = lossy_text(path);
  const std::string plain = common::without_extended_prefix(text);
  return plain == text ? path : platform::path_from_utf8(plain);
}

GatewayResult<fs::path> resources_dir(const GatewayFolders& folders) {
  auto dir = folders.resource_dir();
  if (!dir) return dir;
  return plain_path(*dir) / "resources";
}

GatewayResult<fs::path> find_bundled_binary(const GatewayFolders& folders, std::string_view folder,
                                            std::string_view name) {
  auto resources = resources_dir(folders);
  if (!resources) return resources;
  const std::string file = std::string(name) + std::string(platform::executable_suffix());
  fs::path path = *resources / folder / file;
  std::error_code ec;
  if (!fs::exists(path, ec))
    return std::unexpected(GatewayError::path("Missing bundled binary: resources/" +
                                              std::string(folder) + "/" + file));
  return path;
}

std::vector<std::pair<std::string, fs::path>> find_runtime_binaries(
    const GatewayFolders& folders, const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, fs::path>> found;
  for (const auto& name : names) {
    auto path = find_bundled_binary(folders, name, name);
    if (!path) {
      GW_WARN(kPathsTarget, "Failed to resolve the {} path: {}", name, path.error().to_string());
      continue;
    }
    found.emplace_back(name, std::move(*path));
  }
  return found;
}

std::string lossy_text(const fs::path& path) {
  return common::utf8_lossy(path.string());
}

std::error_code copy_replacing(const fs::path& from, const fs::path& to) {
  return platform::copy_file_replacing(platform::utf8_from_path(from),
                                       platform::utf8_from_path(to));
}

}  // namespace quarvel::gateway
