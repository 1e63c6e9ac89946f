/*
 * Turns the manifests of the access data into a lookup table of permissions and default sets. The
 * first pass expands plain commands into allow and deny permissions, adds the written-out ones and
 * stores each manifest; the second checks default-set members against the finished table. The
 * first problem ends the load with an error text, and no partial table comes back. Lookups return
 * pointers into the table, valid while it lives and the record is not replaced.
 */
#include "app/context/permissions.h"

#include <algorithm>

namespace quarvel::context {
namespace {

std::string hyphenated(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// An absent key gives an empty T, so optional lists need no check of their own. A key that is
// present must convert: null, or one number in a list of strings, throws inside get and comes back
// as an error text.
template <class T>
[[nodiscard]] std::expected<T, std::string> get_as(const nlohmann::json& object, const char* key,
                                                   const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return T{};
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(where + ": \"" + key + "\" has the wrong type");
  }
}

}  // namespace

std::string allow_identifier(std::string_view command) {
  return "allow-" + hyphenated(command);
}
std::string deny_identifier(std::string_view command) {
  return "deny-" + hyphenated(command);
}

// Both halves are views into the argument, so its text must outlive them. Either may be empty:
// "x:" gives an empty identifier.
std::optional<std::pair<std::string_view, std::string_view>> split_qualified(
    std::string_view qualified) {
  auto colon = qualified.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{qualified.substr(0, colon), qualified.substr(colon + 1)};
}

void PermissionTable::insert(std::string name, PermissionManifest manifest) {
  manifests_.insert_or_assign(std::move(name), std::move(manifest));
}

void PermissionTable::insert(PermissionManifest& manifest, Permission permission) {
  // Copied out first, because the permission itself is moved from in the next statement.
  auto key = permission.identifier;
  manifest.permissions.insert_or_assign(std::move(key), std::move(permission));
}

const PermissionManifest* PermissionTable::manifest(std::string_view name) const {
  auto it = manifests_.find(name);
  return it == manifests_.end() ? nullptr : &it->second;
}

const Permission* PermissionTable::permission(std::string_view manifest_name,
                                              std::string_view identifier) const {
  auto* m = manifest(manifest_name);
  if (!m) return nullptr;
  auto it = m->permissions.find(identifier);
  return it == m->permissions.end() ? nullptr : &it->second;
}

// The default set is tried first, then further sets, then permissions, so a set hides a permission
// with the same identifier. monostate covers a missing colon, an unknown manifest and an unknown
// identifier alike.
std::variant<std::monostate, const Permission*, const PermissionSet*> PermissionTable::find(
    std::string_view qualified) const {
  auto parts = split_qualified(qualified);
  if (!parts) return std::monostate{};
  auto* m = manifest(parts->first);
  if (!m) return std::monostate{};
  if (m->default_set && m->default_set->identifier == parts->second) return &*m->default_set;
  if (auto it = m->sets.find(parts->second); it != m->sets.end()) return &it->second;
  if (auto it = m->permissions.find(parts->second); it != m->permissions.end()) return &it->second;
  return std::monostate{};
}

std::expected<PermissionTable, std::string> load_permission_table(const nlohmann::json& manifests) {
  if (!manifests.is_object()) return std::unexpected("\"manifests\" is not an object");
  PermissionTable table;
  for (const auto& [name, data] : manifests.items()) {
    const std::string where = "manifest \"" + name + "\"";
    if (!data.is_object()) return std::unexpected(where + " is not an object");
    PermissionManifest manifest;
    // insert would silently replace a duplicate, so the identifier is looked up before it. A colon
    // is refused because split_qualified cuts at the last one, and find could never reach such an
    // identifier.
    auto add = [&](Permission p) -> std::expected<void, std::string> {
      if (p.identifier.empty() || p.identifier.find(':') != std::string::npos)
        return std::unexpected(where + ": bad identifier \"" + p.identifier + "\"");
      if (manifest.permissions.contains(p.identifier))
        return std::unexpected(where + ": \"" + p.identifier + "\" is given twice");
      PermissionTable::insert(manifest, std::move(p));
      return {};
    };

    auto commands = get_as<std::vector<std::string>>(data, "commands", where);
    if (!commands) return std::unexpected(commands.error());
    for (const auto& command : *commands) {
      // The hyphens can make two commands collide: "a_b" and "a-b" both give "allow-a-b", and the
      // load fails. A written-out permission that reuses a generated identifier fails the same
      // way.
      if (auto ok = add({allow_identifier(command), {command}, {}, {}, {}}); !ok)
        return std::unexpected(ok.error());
      if (auto ok = add({deny_identifier(command), {}, {command}, {}, {}}); !ok)
        return std::unexpected(ok.error());
    }

    if (auto it = data.find("permissions"); it != data.end()) {
      if (!it->is_array()) return std::unexpected(where + ": \"permissions\" is not a list");
      for (const auto& entry : *it) {
        if (!entry.is_object()) return std::unexpected(where + ": a permission is not an object");
        Permission p;
        auto id = get_as<std::string>(entry, "identifier", where);
        auto allow = get_as<std::vector<std::string>>(entry, "allow", where);
        auto deny = get_as<std::vector<std::string>>(entry, "deny", where);
        if (!id) return std::unexpected(id.error());
        if (!allow) return std::unexpected(allow.error());
        if (!deny) return std::unexpected(deny.error());
        p.identifier = *id;
        p.allow = *allow;
        p.deny = *deny;
        for (auto [key, slot] :
             {std::pair{"scope_allow", &p.scope_allow}, std::pair{"scope_deny", &p.scope_deny}}) {
          // A missing scope key leaves its optional unset, while an empty list sets it to an empty
          // one; get_as alone would make the two look the same.
          if (!entry.contains(key)) continue;
          auto values = get_as<std::vector<nlohmann::json>>(entry, key, where);
          if (!values) return std::unexpected(values.error());
          *slot = *values;
        }
        if (auto ok = add(std::move(p)); !ok) return std::unexpected(ok.error());
      }
    }

    // get_as would read a missing "default" as an empty list, so presence is tested first. An
    // explicit empty list is accepted.
    if (!data.contains("default")) return std::unexpected(where + " has no default set");
    auto members = get_as<std::vector<std::string>>(data, "default", where);
    if (!members) return std::unexpected(members.error());
    manifest.default_set = PermissionSet{"default", "", *members};
    table.insert(name, std::move(manifest));
  }

  // Members are checked once every manifest is in, since "core" names the others' sets.
  for (const auto& [name, manifest] : table.manifests()) {
    // The first pass gave every stored manifest a default set, so the dereference holds. A plain
    // member must be a permission of its own manifest; a qualified one may also be a set.
    for (const auto& member : manifest.default_set->members) {
      bool found = member.find(':') == std::string::npos
                       ? manifest.permissions.contains(member)
                       : !std::holds_alternative<std::monostate>(table.find(member));
      if (!found) {
        std::string error = "manifest \"";
        error.append(name).append("\": default-set member \"").append(member);
        return std::unexpected(error.append("\" names nothing"));
      }
    }
  }
  return table;
}

}  // namespace quarvel::context
