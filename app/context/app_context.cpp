/*
 * Assembles the application context from fixed configuration, build settings, plugin settings, the
 * window icon and access tables that are already resolved. build_app_context fills it in one pass
 * and returns an error if the development URL or the version does not parse. It writes the asset
 * scope as patterns on base-folder variables; AssetProtocolScope::allows interprets that form,
 * asking a resolver for the folder behind each variable at the time of the check.
 */
#include "app/context/app_context.h"

#include <algorithm>

#include "app/context/access_tables.h"
#include "app/context/pattern.h"
#include "common/base64.h"
#include "platform/crypto.h"
#include "quarvel/build_settings.h"

namespace quarvel::context {
namespace {

// Development builds load the front end from this address; it must be a plain http(s) URL.
[[nodiscard]] std::expected<common::Url, std::string> development_url(std::string_view text) {
  auto url = common::parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https"))
    return std::unexpected("the development URL \"" + std::string(text) + "\" does not parse");
  return *url;
}

}  // namespace

// The names keep their "$" because allows hands the resolver everything before the pattern's first
// slash, sign included.
const std::vector<std::string_view>& asset_scope_variables() {
  static const std::vector<std::string_view> variables = {
      "$AUDIO",    "$CACHE",        "$CONFIG",   "$DATA",  "$LOCALDATA", "$DESKTOP", "$DOCUMENT",
      "$DOWNLOAD", "$EXE",          "$FONT",     "$HOME",  "$PICTURE",   "$PUBLIC",  "$RUNTIME",
      "$TEMPLATE", "$VIDEO",        "$RESOURCE", "$APP",   "$LOG",       "$TEMP",    "$APPCONFIG",
      "$APPDATA",  "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
  return variables;
}

bool AssetProtocolScope::allows(const std::filesystem::path& path,
                                const BaseFolderResolver& resolver) const {
  if (!path.is_absolute()) return false;
  // Normalising works on the text alone and does not look at the disk: "/home/u/x/../y/" becomes
  // "/home/u/y". The root keeps its only slash.
  std::string target = path.lexically_normal().generic_string();
  while (target.size() > 1 && target.back() == '/') target.pop_back();

  auto matches = [&](const std::string& pattern) {
    // A pattern without a leading "$" or without a slash matches nothing, in either list.
    auto slash = pattern.find('/');
    if (!pattern.starts_with("$") || slash == std::string::npos) return false;
    auto base = resolver.resolve(std::string_view(pattern).substr(0, slash));
    if (!base || !base->is_absolute()) return false;
    std::string folder = base->lexically_normal().generic_string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder != "/") folder += "/";
    if (!target.starts_with(folder) || target.size() == folder.size()) return false;
    std::string_view below = std::string_view(target).substr(folder.size());
    std::string_view rest = std::string_view(pattern).substr(slash + 1);
    if (require_literal_leading_dot) {
      // Hidden names then need a pattern segment that spells out the dot.
      for (std::size_t i = 0; i < below.size(); ++i)
        if (below[i] == '.' && (i == 0 || below[i - 1] == '/')) return false;
    }
    return Glob(rest, '/').matches(below);
  };
  // Deny patterns run first, so one match there overrides any allow pattern; a path that matches
  // neither list is refused.
  for (const auto& p : deny)
    if (matches(p)) return false;
  for (const auto& p : allow)
    if (matches(p)) return true;
  return false;
}

std::string updater_pubkey() {
  std::string_view configured = build::kUpdaterPubkey;
  // A configured key is returned as it stands, so it must already be in the doubly encoded form
  // built below.
  if (!configured.empty()) return std::string(configured);

  // A key file of the usual two lines: "Ed", an 8-byte key id taken from a digest of the
  // identifier (stable for a given build configuration), and a 32-byte key of zeros, which the
  // updater knows as "no key" and which no signature can match.
  const std::string seed = std::string("quarvel updater placeholder key\n") + build::kIdentifier;
  const platform::Sha512Digest digest = platform::sha512(seed);
  // Bytes 0 and 1 are the tag, 2 to 9 the key id and 10 to 41 the key, which makes 42 in all.
  unsigned char key[42] = {'E', 'd'};
  std::copy_n(digest.begin(), 8, key + 2);
  std::string key_id;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Id bytes 01 23 45 67 89 AB CD EF are written as "EFCDAB8967452301".
  for (int i = 7; i >= 0; --i) {  // the id is shown as a little-endian 64-bit number
    key_id += kHex[key[2 + i] >> 4];
    key_id += kHex[key[2 + i] & 15];
  }
  const std::string file =
      "untrusted comment: minisign public key " + key_id + "\n" +
      common::base64_encode(std::string_view(reinterpret_cast<const char*>(key), sizeof key)) +
      "\n";
  // This is the second encoding: the key bytes are encoded inside the file text, and then the
  // whole text is encoded again.
  return common::base64_encode(file);
}

std::expected<AppContext, std::string> build_app_context() {
  AppContext ctx;
  Config& c = ctx.config;
  c.product_name = "Tessivar";
  c.main_binary_name = "Quarvel";
  c.version = "0.1.4";
  c.identifier = build::kIdentifier;
  c.asset_protocol.enabled = true;
  for (auto variable : asset_scope_variables()) {
    c.asset_protocol.scope.allow.push_back(std::string(variable) + "/*");
    c.asset_protocol.scope.allow.push_back(std::string(variable) + "/**");
  }
  // This is not a template, so the branch is still compiled in other builds and build::kDevUrl
  // must exist there too. In those builds dev_url stays empty.
  if constexpr (QUARVEL_DEBUG_BUILD) {
    auto url = development_url(build::kDevUrl);
    if (!url) return std::unexpected(url.error());
    c.dev_url = *url;
  }
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.macos_minimum_system_version = "10.13";
  c.ios_minimum_system_version = "14.0";

  c.plugins.emplace("deep-link",
                    nlohmann::json{{"desktop", {{"schemes", nlohmann::json::array({"quarvel"})}}}});
  // The double-braced names in the endpoint are literal text at this point; nothing here fills
  // them in.
  c.plugins.emplace(
      "updater",
      nlohmann::json{{"active", true},
                     {"dialog", true},
                     {"endpoints", nlohmann::json::array(
                                       {std::string("https://") + build::kUpdaterHost +
                                        "/api/v1/updates/latest?target={{target}}&arch={{arch}}"
                                        "&current_version={{current_version}}"})},
                     {"pubkey", updater_pubkey()}});

  ctx.default_window_icon = default_window_icon();

  // Parsing the configured string, rather than repeating the numbers, keeps the package version
  // and the configuration from drifting apart.
  auto version = common::parse_semver(c.version);
  if (!version) return std::unexpected("the version does not parse: " + version.error());
  ctx.package =
      PackageFacts{"Tessivar", *version, build::kAuthor,
                   "Quarvel - Your own personal AI assistant. Any OS. Any Platform.", "Quarvel"};

  // Commands and scopes are taken from one result because the entries in the first hold ids into
  // the second.
  auto access = built_access();
  ctx.permissions = std::move(access.permissions);
  ctx.commands = std::move(access.commands);
  ctx.scopes = std::move(access.scopes);
  return ctx;
}

}  // namespace quarvel::context
