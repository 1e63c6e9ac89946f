#include "plugins/gateway/src/workspace.h"

#include <fstream>
#include <sstream>

#include "common/strict_json.h"
#include "platform/path_text.h"
#include "plugins/gateway/src/log_lines.h"

namespace quarvel::gateway {

namespace {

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
  auto path = workspace_config_path(folders);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  (void)fs::status(*path, ec);
  if (ec || !fs::exists(*path, ec)) return std::optional<fs::path>{};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::unexpected(GatewayError::file(std::make_error_code(std::errc::io_error)));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad())
    return std::unexpected(GatewayError::file(std::make_error_code(std::errc::io_error)));
  auto parsed = common::read_json(bytes.str());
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
            lossy_text(*path), why);
    return std::optional<fs::path>{};
  }
  auto it = parsed->find("workspaceDir");
  if (it == parsed->end() || it->is_null()) return std::optional<fs::path>{};
  const std::string dir = trim(it->get<std::string>());
  if (dir.empty()) return std::optional<fs::path>{};
  return std::optional<fs::path>{plain_path(platform::path_from_utf8(dir))};
}

}  // namespace quarvel::gateway
