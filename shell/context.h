#pragma once

// What the shell receives when the application is built: configuration facts, the asset
// provider that serves the application's own pages, and the admission check of commands.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.h"
#include "shell/types.h"

namespace quarvel::shell {

struct PackageInfo {
  std::string name;     // product name
  std::string version;  // semantic version text, e.g. "0.1.4"
  std::string authors;
  std::string description;
  std::string crate_name;  // the built package's code name
};

struct AppConfig {
  std::string identifier;  // names the per-user folders and the single-instance socket
  std::string product_name;
  std::string version;
  PackageInfo package;
};

struct Asset {
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
  std::vector<std::string> csp_hashes;  // script hashes for the page's content-security policy
};

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // `path` is the URL path ("/index.html", "/main"); none when it is not served.
  virtual std::optional<Asset> get(std::string_view path) const = 0;
  // The media type of a file of this name, from its extension; the asset protocol serves local
  // files with it.
  virtual std::string media_type(std::string_view path) const {
    (void)path;
    return "application/octet-stream";
  }
};

// Who invokes: filled in by the backend from the native side, never from the page.
struct Caller {
  std::string window_label;
  std::string webview_label;
  std::string origin;     // origin of the calling page's URL
  bool own_page = false;  // the page is served from the application's embedded assets
};

// An admitted command: the matching entries of the allowed-command table and the scopes that
// apply, as the tables describe them.
struct Grant {
  std::vector<Json> entries;
  std::vector<Json> scope_allow;
  std::vector<Json> scope_deny;
};

class Context {
 public:
  virtual ~Context() = default;
  virtual const AppConfig& config() const = 0;
  virtual const AssetProvider& assets() const = 0;
  // `key` is the whole invoked text ("plugin:misc|md5_hash"). A refusal carries the text
  // the front end receives: "Command <key> not allowed by ACL".
  [[nodiscard]] virtual Result<Grant> admit(std::string_view key, const Caller& caller) const = 0;
  // A plugin's configuration from the application's configuration (null when none).
  virtual Json plugin_config(std::string_view plugin_name) const {
    (void)plugin_name;
    return nullptr;
  }
  // Whether a command's target lies inside the scopes it was admitted with. `kind` is "url"
  // (a URL text) or "path" (a file-system path). A context that knows no pattern syntax
  // admits nothing.
  virtual bool in_scope(const Grant& grant, std::string_view kind, std::string_view target) const {
    (void)grant;
    (void)kind;
    (void)target;
    return false;
  }
  // Whether the asset protocol may serve this file: an absolute path whose links are resolved.
  // Off unless the context enables the protocol.
  virtual bool asset_protocol_allows(const std::filesystem::path& file) const {
    (void)file;
    return false;
  }
  // The icon of windows created without one of their own; none leaves it to the desktop.
  virtual std::optional<Image> default_window_icon() const { return std::nullopt; }
};

// The refusal text of admission.
std::string not_allowed_text(std::string_view key);

// Assets held in memory, keyed by exact path.
class MemoryAssets : public AssetProvider {
 public:
  void put(std::string path, Asset asset);
  std::optional<Asset> get(std::string_view path) const override;

 private:
  std::vector<std::pair<std::string, Asset>> assets_;
};

// A context for tests and for builds without the generated tables. Admits every plugin
// command, or only the listed keys once `allow_only` is given.
class StandInContext : public Context {
 public:
  explicit StandInContext(AppConfig config = default_config());
  static AppConfig default_config();

  StandInContext& allow_only(std::set<std::string, std::less<>> keys);
  StandInContext& set_plugin_config(std::string plugin_name, Json config);
  MemoryAssets& memory_assets() { return assets_; }

  const AppConfig& config() const override { return config_; }
  const AssetProvider& assets() const override { return assets_; }
  [[nodiscard]] Result<Grant> admit(std::string_view key, const Caller& caller) const override;
  Json plugin_config(std::string_view plugin_name) const override;

 private:
  AppConfig config_;
  MemoryAssets assets_;
  std::optional<std::set<std::string, std::less<>>> allowed_;
  Json plugin_configs_ = Json::object();
};

}  // namespace quarvel::shell
