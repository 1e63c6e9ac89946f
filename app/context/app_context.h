#pragma once

// The application context. Everything in it is settled at build time and never changes while
// the program runs, so it is built once, handed to the shell, and read without locks.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/context/access.h"
#include "app/context/permissions.h"
#include "common/semver.h"
#include "common/url.h"

namespace quarvel::context {

// Turns a base-folder variable of the asset scope ("$HOME", "$APPDATA", ...) into its folder.
// The shell's path resolution implements it; nullopt for a variable it does not know, which
// then matches nothing.
class BaseFolderResolver {
 public:
  virtual ~BaseFolderResolver() = default;
  virtual std::optional<std::filesystem::path> resolve(std::string_view variable) const = 0;
};

// The asset protocol's scope: patterns made of a base-folder variable and "/*" (one level
// below the folder) or "/**" (any depth below it).
struct AssetProtocolScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool require_literal_leading_dot = false;

  // Whether the asset protocol may serve `path`. The path must be absolute; "." and ".."
  // segments are resolved before matching, and the base folder is compared literally, so a
  // folder name holding "*" or "?" stays a plain name. Callers pass the path with its links
  // resolved, so that a link inside a folder cannot lead outside it.
  bool allows(const std::filesystem::path& path, const BaseFolderResolver& resolver) const;
};

struct AssetProtocolConfig {
  bool enabled = false;
  AssetProtocolScope scope;
};

struct Config {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  // The front end's development server; set in development builds only.
  std::optional<common::Url> dev_url;
  std::string frontend_dist;
  std::vector<nlohmann::json> windows;  // none: the windows plugin creates them
  std::optional<std::string> content_security_policy;
  AssetProtocolConfig asset_protocol;
  std::vector<std::string> bundle_icons;
  std::string macos_minimum_system_version;
  std::string ios_minimum_system_version;
  // Handed to the plugin of each name when it is initialised. JSON objects order their keys
  // by their bytes.
  std::unordered_map<std::string, nlohmann::json> plugins;
};

struct PackageFacts {
  std::string name;
  common::SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// The default window icon: raw 8-bit RGBA pixels, row by row.
struct Icon {
  static constexpr std::uint32_t kWidth = 32;
  static constexpr std::uint32_t kHeight = 32;
  std::array<std::uint8_t, kWidth * kHeight * 4> rgba;
};

// The icon drawn into the program.
const Icon& default_window_icon();

struct AppContext {
  Config config;
  Icon default_window_icon;
  PackageFacts package;
  PermissionTable permissions;
  AllowedCommands commands;  // the allowed and the (empty) denied table; no app manifest
  Scopes scopes;
};

// The 25 base-folder variables of the asset scope, in list order.
const std::vector<std::string_view>& asset_scope_variables();

// The updater's public key: the build setting when one is given, otherwise a placeholder of
// the same form whose key is all zeros: the updater then refuses every update as unverifiable.
std::string updater_pubkey();

// Builds the context. The data is fixed at build time; an error means the build is broken
// and the caller ends the process.
[[nodiscard]] std::expected<AppContext, std::string> build_app_context();

}  // namespace quarvel::context
