#pragma once

// The permission table, built from the manifests in the access data. Most permissions follow
// one naming rule from their command, so only the exceptions are written out in the data; the
// table expands the rule so that admission never has to know it.

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarvel::context {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names, with their underscores
  std::vector<std::string> deny;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Unqualified names stay inside the manifest; a qualified one is how a set borrows another
  // plugin's set, so the two can never be confused.
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;  // keyed by identifier
  std::map<std::string, PermissionSet, std::less<>> sets;      // further sets besides the default
};

// "allow-" or "deny-" followed by the command with every "_" turned into "-".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// Splits "core:path:default" into the manifest "core:path" and the identifier "default":
// manifest names may hold colons, identifiers never do. nullopt without a colon.
std::optional<std::pair<std::string_view, std::string_view>> split_qualified(
    std::string_view qualified);

class PermissionTable {
 public:
  // Both replace an earlier record under the same key.
  void insert(std::string name, PermissionManifest manifest);
  static void insert(PermissionManifest& manifest, Permission permission);

  const PermissionManifest* manifest(std::string_view name) const;
  const Permission* permission(std::string_view manifest, std::string_view identifier) const;
  // A permission or set by its qualified identifier; "default" names the default set.
  std::variant<std::monostate, const Permission*, const PermissionSet*> find(
      std::string_view qualified) const;

  const std::map<std::string, PermissionManifest, std::less<>>& manifests() const {
    return manifests_;
  }

 private:
  std::map<std::string, PermissionManifest, std::less<>> manifests_;
};

// Builds the table from the access data's "manifests" object. Each manifest gives:
//   "commands":    commands on the plain rule; each gets its allow- and its deny- permission;
//   "permissions": (optional) permissions that depart from the rule, written out with
//                  "identifier", "allow", "deny", "scope_allow", "scope_deny";
//   "default":     the default set's members, in their stored order.
// An identifier given twice, or a default-set member that names nothing, is an error: the data
// is reviewed by hand and a slip must not pass silently.
[[nodiscard]] std::expected<PermissionTable, std::string> load_permission_table(
    const nlohmann::json& manifests);

}  // namespace quarvel::context
