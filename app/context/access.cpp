/*
 * Resolves a list of grants into command and scope tables, then answers from them whether a caller
 * may run a command and which URLs or paths it may touch. resolve_grants sends each grant through
 * Resolver::reach, which applies a permission or expands a set whose members come back to reach.
 * At call time admit picks the entries that fit the caller, and for_command merges the scopes
 * those entries point to for url_in_scope and path_in_scope to test. Entries refer to scopes by
 * number, so the command and scope tables must come from the same resolution.
 */
#include "app/context/access.h"

namespace quarvel::context {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// The page's origin is settled first: a local entry never admits a remote page, nor a remote entry
// a local one. After that one matching web view or window pattern is enough, and an entry with
// both lists empty admits nobody.
bool entry_matches(const ResolvedEntry& entry, const Caller& caller) {
  if (entry.context.local) {
    if (!caller.local) return false;
  } else if (caller.local || !url_matches(entry.context.remote_url_pattern, caller.page_url)) {
    return false;
  }
  for (const auto& g : entry.webviews)
    if (g.matches(caller.webview_label)) return true;
  for (const auto& g : entry.windows)
    if (g.matches(caller.window_label)) return true;
  return false;
}

// "core:window" gives "window", the form used both in command keys and as the key of the global
// scopes; other names pass unchanged.
std::string plugin_name_of_manifest(std::string_view manifest) {
  if (manifest.starts_with("core:")) manifest.remove_prefix(5);
  return std::string(manifest);
}

struct Resolver {
  const PermissionTable& table;
  CommandTable allowed;
  CommandTable denied;
  Scopes scopes;
  std::uint64_t next_scope_id = 1;

  [[nodiscard]] std::expected<void, std::string> apply(std::string_view manifest_name,
                                                       const Permission& permission,
                                                       const ResolvedScope& grant_scope) {
    // The permission's own values come first and the grant's are added to them, so a grant can
    // extend a permission's scope but not replace it.
    ResolvedScope scope;
    if (permission.scope_allow) scope.allow = *permission.scope_allow;
    if (permission.scope_deny) scope.deny = *permission.scope_deny;
    scope.allow.insert(scope.allow.end(), grant_scope.allow.begin(), grant_scope.allow.end());
    scope.deny.insert(scope.deny.end(), grant_scope.deny.begin(), grant_scope.deny.end());
    const bool scoped = !scope.allow.empty() || !scope.deny.empty();
    const std::string plugin = plugin_name_of_manifest(manifest_name);

    if (permission.allow.empty() && permission.deny.empty()) {
      if (scoped) {
        // Appending keeps what earlier grants already contributed to the same plugin.
        auto& global = scopes.global[plugin];
        global.allow.insert(global.allow.end(), scope.allow.begin(), scope.allow.end());
        global.deny.insert(global.deny.end(), scope.deny.begin(), scope.deny.end());
      }
      return {};
    }
    std::optional<std::uint64_t> id;
    // All commands of this permission share one scope id. Without scope values the id stays empty
    // and for_command skips the entry.
    if (scoped) {
      id = next_scope_id++;
      scopes.command.emplace(*id, std::move(scope));
    }
    // The entry keeps the default context, so it admits local pages only. For manifest
    // "core:window" and command "close" the key is "plugin:window|close". A command granted twice
    // gets two entries, each with its own scope id.
    auto add = [&](CommandTable& into, const std::string& command) {
      ResolvedEntry entry;
      entry.windows.emplace_back("*");
      entry.scope_id = id;
      into[std::string(kPluginPrefix) + plugin + "|" + command].push_back(std::move(entry));
    };
    for (const auto& c : permission.allow) add(allowed, c);
    for (const auto& c : permission.deny) add(denied, c);
    return {};
  }

  [[nodiscard]] std::expected<void, std::string> expand_set(std::string_view manifest_name,
                                                            const PermissionSet& set,
                                                            const ResolvedScope& grant_scope,
                                                            int depth) {
    // Ends the recursion when a set contains itself, directly or through others. A set named by a
    // grant is at depth 0 and sets among its members at depth 1; one at depth 17 is refused.
    if (depth > 16) return std::unexpected("permission sets nest too deeply");
    for (const auto& member : set.members) {
      // A member without a colon belongs to the set's own manifest: "allow-open" in a set of
      // "opener" becomes "opener:allow-open".
      std::string qualified = member.find(':') == std::string::npos
                                  ? std::string(manifest_name) + ":" + member
                                  : member;
      if (auto ok = reach(qualified, grant_scope, depth + 1); !ok) return ok;
    }
    return {};
  }

  // `qualified` must already be a name that split_qualified accepts; resolve_grants tests this for
  // the grant itself before calling.
  [[nodiscard]] std::expected<void, std::string> reach(std::string_view qualified,
                                                       const ResolvedScope& grant_scope,
                                                       int depth) {
    auto found = table.find(qualified);
    auto manifest_name = split_qualified(qualified)->first;
    if (auto* p = std::get_if<const Permission*>(&found))
      return apply(manifest_name, **p, grant_scope);
    if (auto* s = std::get_if<const PermissionSet*>(&found))
      return expand_set(manifest_name, **s, grant_scope, depth);
    return std::unexpected("grant \"" + std::string(qualified) + "\" names nothing");
  }
};

// A missing key is an empty list, but a malformed value fails the whole grant: silently dropping a
// bad deny value would leave the grant wider than written.
[[nodiscard]] std::expected<std::vector<nlohmann::json>, std::string> scope_values(
    const nlohmann::json& grant, const char* key) {
  auto it = grant.find(key);
  if (it == grant.end()) return std::vector<nlohmann::json>{};
  if (!it->is_array()) return std::unexpected(std::string("grant \"") + key + "\" is not a list");
  std::vector<nlohmann::json> out;
  for (const auto& v : *it) {
    if (!v.is_object()) return std::unexpected("a scope value is not an object");
    out.push_back(v);
  }
  return out;
}

bool in_scope(const ResolvedScope& scope, const char* kind, std::string_view target,
              bool (*match)(std::string_view, std::string_view)) {
  auto hit = [&](const std::vector<nlohmann::json>& values) {
    for (const auto& v : values) {
      auto it = v.find(kind);
      if (it != v.end() && it->is_string() && match(it->get_ref<const std::string&>(), target))
        return true;
    }
    return false;
  };
  return !hit(scope.deny) && hit(scope.allow);
}

}  // namespace

std::string not_allowed_text(std::string_view command_key) {
  return "Command " + std::string(command_key) + " not allowed by ACL";
}

std::optional<std::string_view> plugin_of(std::string_view command_key) {
  if (!command_key.starts_with(kPluginPrefix)) return std::nullopt;
  command_key.remove_prefix(kPluginPrefix.size());
  // The result is a view into the key's own characters, so it must not outlive them.
  auto bar = command_key.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return command_key.substr(0, bar);
}

std::expected<std::vector<ResolvedEntry>, std::string> AllowedCommands::admit(
    std::string_view command_key, const Caller& caller) const {
  // Success with no entries happens only here; for_command then yields an empty scope for the bare
  // name.
  if (!command_key.starts_with(kPluginPrefix) && !app_manifest_)
    return std::vector<ResolvedEntry>{};
  // Denial goes by key alone: the windows and context of a denied entry are not consulted, so the
  // command is refused to every caller.
  if (denied_.contains(command_key)) return std::unexpected(not_allowed_text(command_key));
  auto it = allowed_.find(command_key);
  if (it == allowed_.end()) return std::unexpected(not_allowed_text(command_key));
  std::vector<ResolvedEntry> matching;
  for (const auto& entry : it->second)
    if (entry_matches(entry, caller)) matching.push_back(entry);
  if (matching.empty()) return std::unexpected(not_allowed_text(command_key));
  return matching;
}

ResolvedScope Scopes::for_command(std::string_view command_key,
                                  const std::vector<ResolvedEntry>& entries) const {
  ResolvedScope out;
  auto append = [&](const ResolvedScope& s) {
    out.allow.insert(out.allow.end(), s.allow.begin(), s.allow.end());
    out.deny.insert(out.deny.end(), s.deny.begin(), s.deny.end());
  };
  // Plugin-wide deny values land in the same list as the command's own, so no allow value from a
  // grant can override them.
  if (auto plugin = plugin_of(command_key)) {
    if (auto it = global.find(*plugin); it != global.end()) append(it->second);
  }
  for (const auto& entry : entries) {
    if (!entry.scope_id) continue;
    if (auto it = command.find(*entry.scope_id); it != command.end()) append(it->second);
  }
  return out;
}

bool url_in_scope(const ResolvedScope& scope, std::string_view url) {
  return in_scope(scope, "url", url, &url_matches);
}

bool path_in_scope(const ResolvedScope& scope, std::string_view path) {
  return in_scope(scope, "path", path, &path_matches);
}

std::expected<ResolvedGrants, std::string> resolve_grants(const PermissionTable& table,
                                                          const nlohmann::json& grants) {
  if (!grants.is_array()) return std::unexpected("\"grants\" is not a list");
  Resolver r{table, {}, {}, {}};
  for (const auto& grant : grants) {
    std::string identifier;
    ResolvedScope grant_scope;
    if (grant.is_string()) {
      identifier = grant.get<std::string>();
    } else if (grant.is_object() && grant.contains("identifier") &&
               grant["identifier"].is_string()) {
      identifier = grant["identifier"].get<std::string>();
      auto allow = scope_values(grant, "allow");
      auto deny = scope_values(grant, "deny");
      if (!allow) return std::unexpected(allow.error());
      if (!deny) return std::unexpected(deny.error());
      grant_scope = {std::move(*allow), std::move(*deny)};
    } else {
      return std::unexpected("a grant is neither an identifier nor an object with one");
    }
    // Must come before reach, which dereferences the split name. Any failing grant ends the
    // resolution, and no partly filled tables are returned.
    if (!split_qualified(identifier))
      return std::unexpected("grant \"" + identifier + "\" is not qualified");
    if (auto ok = r.reach(identifier, grant_scope, 0); !ok) return std::unexpected(ok.error());
  }
  // With no application manifest, admit lets bare command names through to the application's
  // handler.
  return ResolvedGrants{AllowedCommands(std::move(r.allowed), std::move(r.denied), false),
                        std::move(r.scopes)};
}

}  // namespace quarvel::context
