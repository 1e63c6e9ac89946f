/*
 * Adapts the application context to the interface that the shell calls. Page requests are answered
 * from the embedded assets, with query and fragment cut off. A command is admitted against the
 * allowed-command table, and for plugin commands the matching entries and scope values travel in
 * the grant as JSON. in_scope rebuilds the scope from that grant alone, so no state is kept
 * between calls. The asset protocol's scope gets its base folders from ShellFolders, which asks
 * the shell's path resolution.
 */
#include "app/context/shell_context.h"

#include <system_error>

namespace quarvel::context {
namespace {

namespace fs = std::filesystem;

// Compared with letter case and the colon, so "Plugin:x" does not count as a plugin command.
constexpr std::string_view kPluginPrefix = "plugin:";

// The shell serves the path part of a page's URL; query and fragment are the page's own.
std::string_view path_part(std::string_view url_path) {
  // Without "?" or "#" the search gives npos and substr keeps the whole text; "/a.html?x=1#top"
  // becomes "/a.html".
  return url_path.substr(0, url_path.find_first_of("?#"));
}

// Serves pages and their content security policy hashes from the embedded assets.
class FrontEnd final : public shell::AssetProvider {
 public:
  explicit FrontEnd(app::assets::EmbeddedAssets assets) : assets_(assets) {}

  std::optional<shell::Asset> get(std::string_view path) const override {
    // Cut once, before both lookups, so that the bytes and the hashes are found under the same
    // path.
    path = path_part(path);
    auto found = assets_.get(path);
    if (!found) return std::nullopt;
    shell::Asset asset;
    asset.bytes = std::move(found->bytes);
    asset.mime_type = std::string(found->mime_type);
    // The type must equal "text/html" exactly; other assets leave with an empty hash list.
    if (asset.mime_type == "text/html")
      for (const auto& hash : assets_.csp_hashes(path)) asset.csp_hashes.emplace_back(hash.text);
    return asset;
  }

  std::string media_type(std::string_view path) const override {
    return std::string(app::assets::mime_type_for(path));
  }

 private:
  app::assets::EmbeddedAssets assets_;
};

using shell::Json;

Json entry_json(const ResolvedEntry& e) {
  Json windows = Json::array();
  for (const auto& g : e.windows) windows.push_back(g.text());
  Json webviews = Json::array();
  for (const auto& g : e.webviews) webviews.push_back(g.text());
  Json context =
      e.context.local ? Json("local") : Json{{"remote", {{"url", e.context.remote_url_pattern}}}};
  Json id = e.scope_id ? Json(*e.scope_id) : Json(nullptr);
  return Json{{"context", std::move(context)},
              {"windows", windows},
              {"webviews", webviews},
              {"scope_id", id}};
}

// The package's version is taken from the configuration, so both version fields agree.
shell::AppConfig shell_config(const AppContext& c) {
  shell::AppConfig out;
  out.identifier = c.config.identifier;
  out.product_name = c.config.product_name;
  out.version = c.config.version;
  out.package = shell::PackageInfo{c.package.name, c.config.version, c.package.authors,
                                   c.package.description, c.package.crate_name};
  return out;
}

class ShellContext final : public shell::Context {
 public:
  ShellContext(AppContext context, app::assets::EmbeddedAssets assets,
               const ShellContextOptions& options)
      : context_(std::move(context)),
        config_(shell_config(context_)),
        front_end_(assets),
        folders_(shell::PathResolver(context_.config.identifier, options.env, options.executable)) {
  }

  const shell::AppConfig& config() const override { return config_; }
  const shell::AssetProvider& assets() const override { return front_end_; }

  // A refusal passes on the table's error text. Other commands than plugin commands get an empty
  // grant, without entries or scope. For plugin commands, the scope is gathered from just the
  // entries that matched this caller, so the same key can carry different scopes in different
  // windows.
  shell::Result<shell::Grant> admit(std::string_view key,
                                    const shell::Caller& caller) const override {
    Caller who{caller.window_label, caller.webview_label, caller.own_page, caller.origin};
    auto entries = context_.commands.admit(key, who);
    if (!entries) return std::unexpected(entries.error());
    shell::Grant grant;
    if (!key.starts_with(kPluginPrefix)) return grant;
    for (const auto& e : *entries) grant.entries.push_back(entry_json(e));
    auto scope = context_.scopes.for_command(key, *entries);
    for (const auto& v : scope.allow) grant.scope_allow.emplace_back(v);
    for (const auto& v : scope.deny) grant.scope_deny.emplace_back(v);
    return grant;
  }

  // A plugin without a configuration section gets JSON null, not an error.
  shell::Json plugin_config(std::string_view plugin_name) const override {
    auto it = context_.config.plugins.find(std::string(plugin_name));
    if (it == context_.config.plugins.end()) return nullptr;
    return shell::Json(it->second);
  }

  // Globs and values are read from the grant that admit filled. A kind other than "url" or "path"
  // is refused, so a new kind needs its own branch here before anything can pass.
  bool in_scope(const shell::Grant& grant, std::string_view kind,
                std::string_view target) const override {
    ResolvedScope scope;
    for (const auto& v : grant.scope_allow) scope.allow.emplace_back(v);
    for (const auto& v : grant.scope_deny) scope.deny.emplace_back(v);
    if (kind == "url") return url_in_scope(scope, target);
    if (kind == "path") return path_in_scope(scope, target);
    return false;
  }

  // A disabled protocol refuses every file before the scope is looked at.
  bool asset_protocol_allows(const fs::path& file) const override {
    const auto& protocol = context_.config.asset_protocol;
    return protocol.enabled && protocol.scope.allows(file, folders_);
  }

  std::optional<shell::Image> default_window_icon() const override {
    const auto& icon = context_.default_window_icon;
    return shell::Image{{icon.rgba.begin(), icon.rgba.end()}, Icon::kWidth, Icon::kHeight};
  }

 private:
  // Members are initialized in this order, and config_ and folders_ read context_, so it must stay
  // first.
  AppContext context_;
  shell::AppConfig config_;
  FrontEnd front_end_;
  ShellFolders folders_;
};

}  // namespace

ShellFolders::ShellFolders(shell::PathResolver paths) : paths_(std::move(paths)) {}

// A relative folder gives none, since it would depend on the working directory. weakly_canonical
// also accepts a folder that does not exist yet: it resolves links in the part that exists and
// normalizes the rest. An error there gives none as well.
std::optional<fs::path> ShellFolders::resolve(std::string_view variable) const {
  auto folder = lookup(variable);
  if (!folder || !folder->is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(*folder, ec);
  if (ec) return std::nullopt;
  return real;
}

// Names are compared whole, with the "$" and in capitals. Some share a folder: "$APP" and
// "$APPCONFIG" both give the configuration folder, "$LOG" and "$APPLOG" the log folder.
std::optional<fs::path> ShellFolders::lookup(std::string_view v) const {
  // Drops the error of a failed lookup, so a folder that cannot be found looks the same as an
  // unknown variable.
  auto known = [](shell::Result<fs::path> r) -> std::optional<fs::path> {
    if (!r) return std::nullopt;
    return *r;
  };
  if (v == "$HOME") return known(paths_.home_dir());
  if (v == "$CACHE") return known(paths_.cache_dir());
  if (v == "$CONFIG") return known(paths_.config_dir());
  if (v == "$DATA") return known(paths_.data_dir());
  if (v == "$LOCALDATA") return known(paths_.local_data_dir());
  if (v == "$TEMP") return known(paths_.temp_dir());
  if (v == "$RESOURCE") return known(paths_.resource_dir());
  if (v == "$APP" || v == "$APPCONFIG") return known(paths_.app_config_dir());
  if (v == "$APPDATA") return known(paths_.app_data_dir());
  if (v == "$APPLOCALDATA") return known(paths_.app_local_data_dir());
  if (v == "$LOG" || v == "$APPLOG") return known(paths_.app_log_dir());
  if (v == "$APPCACHE") return known(paths_.app_cache_dir());
  if (v == "$FONT") return known(paths_.font_dir());
  if (v == "$RUNTIME") return known(paths_.runtime_dir());
  using Folder = shell::PathResolver::UserFolder;
  static constexpr std::pair<std::string_view, Folder> kUserFolders[] = {
      {"$AUDIO", Folder::music},        {"$DESKTOP", Folder::desktop},
      {"$DOCUMENT", Folder::documents}, {"$DOWNLOAD", Folder::downloads},
      {"$PICTURE", Folder::pictures},   {"$PUBLIC", Folder::public_share},
      {"$TEMPLATE", Folder::templates}, {"$VIDEO", Folder::videos},
  };
  for (const auto& [name, folder] : kUserFolders)
    if (v == name) return known(paths_.user_folder(folder));
  // "$EXE" (the user's executables) has no folder on this system.
  return std::nullopt;
}

std::shared_ptr<const shell::Context> make_shell_context(AppContext context,
                                                         app::assets::EmbeddedAssets assets,
                                                         const ShellContextOptions& options) {
  return std::make_shared<ShellContext>(std::move(context), assets, options);
}

// A failed build hands its error text on, and no context is made.
std::expected<std::shared_ptr<const shell::Context>, std::string> make_shell_context(
    app::assets::EmbeddedAssets assets, const ShellContextOptions& options) {
  auto built = build_app_context();
  if (!built) return std::unexpected(built.error());
  return make_shell_context(std::move(*built), assets, options);
}

}  // namespace quarvel::context
