#include "plugins/gateway/src/workspace.h"

#include "common/path_parts.h"
#include "common/strict_json.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "plugins/gateway/src/log_lines.h"

namespace quarvel::gateway {

namespace {

constexpr std::size_t kMaxOverrideBytes = std::size_t{1} << 20;

std::string trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

GatewayResult<fs::path> workspace_config_path(const GatewayFolders& folders) {
  auto dir = folders.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(GatewayError::file(ec));
  return plain_path(*dir) / "workspace.json";
}

GatewayResult<std::optional<fs::path>> read_workspace_override(const GatewayFolders& folders) {
  // Only a writer creates the data folder: a read that needed a writable folder would cost
  // every reader (the agent launch among them) its layout on a read-only profile.
  auto data = folders.app_data_dir();
  if (!data) return std::unexpected(data.error());
  const fs::path path = plain_path(*data) / "workspace.json";
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::optional<fs::path>{};
  // A setting of one member: a pipe or device in its place, or a huge file, is ignored as an
  // invalid setting is, without waiting on it or reading it whole. One that cannot be read at
  // all stores nothing we could use either: the home's own workspace applies.
  auto bytes = platform::read_regular_file(platform::utf8_from_path(path), kMaxOverrideBytes);
  if (!bytes && bytes.error().kind == platform::ReadFileError::Kind::system) {
    GW_WARN(kWorkspaceTarget, "Ignoring unreadable workspace override config: path={}, error={}",
            lossy_text(path), bytes.error().text());
    return std::optional<fs::path>{};
  }
  auto parsed =
      bytes ? common::read_json(*bytes)
            : std::expected<nlohmann::json, std::string>(std::unexpected(bytes.error().text()));
  std::string why;
  if (!parsed) {
    why = parsed.error();
  } else if (!parsed->is_object()) {
    why = "expected an object";
  } else if (auto it = parsed->find("workspaceDir");
             it != parsed->end() && !it->is_null() && !it->is_string()) {
    why = "workspaceDir: expected a string or null";
  }
  if (!why.empty()) {
    GW_WARN(kWorkspaceTarget, "Ignoring invalid workspace override config: path={}, error={}",
            lossy_text(path), why);
    return std::optional<fs::path>{};
  }
  auto it = parsed->find("workspaceDir");
  if (it == parsed->end() || it->is_null()) return std::optional<fs::path>{};
  const std::string dir = trim(it->get<std::string>());
  if (dir.empty()) return std::optional<fs::path>{};
  return std::optional<fs::path>{plain_path(platform::path_from_utf8(dir))};
}

}  // namespace quarvel::gateway
