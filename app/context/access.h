#pragma once

// The access data: the allowed- and denied-command tables resolved from the capability grants,
// the admission of one invocation, and the command and global scopes handed to admitted
// commands.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/pattern.h"
#include "app/context/permissions.h"

namespace quarvel::context {

// Where the calling page must come from: the application's own pages, or a remote page whose
// address matches the pattern.
struct ExecutionContext {
  bool local = true;
  std::string remote_url_pattern;
};

struct ResolvedEntry {
  ExecutionContext context;
  std::vector<Glob> windows;   // matched against the calling window's label
  std::vector<Glob> webviews;  // matched against the calling web view's label
  std::optional<std::uint64_t> scope_id;
};

// Command key ("plugin:<name>|<command>") to its entries, in the byte order of the keys.
using CommandTable = std::map<std::string, std::vector<ResolvedEntry>, std::less<>>;

struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  bool local = true;          // the calling page is one of the application's own
  std::string_view page_url;  // consulted only for entries with a remote context
};

class AllowedCommands {
 public:
  AllowedCommands() = default;
  AllowedCommands(CommandTable allowed, CommandTable denied, bool app_manifest)
      : allowed_(std::move(allowed)), denied_(std::move(denied)), app_manifest_(app_manifest) {}

  // Keys are compared byte for byte: a near-miss such as a trailing blank or another case must
  // be refused, never normalised into a command the page was not granted. Bare names are the
  // application's own commands, which its handler guards; they pass when no manifest covers
  // them.
  [[nodiscard]] std::expected<std::vector<ResolvedEntry>, std::string> admit(
      std::string_view command_key, const Caller& caller) const;
  [[nodiscard]] std::expected<std::vector<ResolvedEntry>, std::string> admit(
      std::string_view command_key, std::string_view window_label, bool local) const {
    return admit(command_key, Caller{window_label, {}, local, {}});
  }

  const CommandTable& allowed() const { return allowed_; }
  const CommandTable& denied() const { return denied_; }
  bool app_manifest() const { return app_manifest_; }

 private:
  CommandTable allowed_;
  CommandTable denied_;
  bool app_manifest_ = false;
};

// The refusal text of admission.
std::string not_allowed_text(std::string_view command_key);

// The plugin name of a command key: "plugin:opener|open_url" gives "opener"; nullopt for a key
// of another form.
std::optional<std::string_view> plugin_of(std::string_view command_key);

// Scope values are JSON objects with one key, "url" or "path", holding a pattern.
struct ResolvedScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct Scopes {
  std::map<std::uint64_t, ResolvedScope> command;            // by scope id
  std::map<std::string, ResolvedScope, std::less<>> global;  // by plugin name

  // A command works within what its plugin may reach at all plus what the grants that
  // admitted it add, so a grant can widen one command without widening the whole plugin.
  ResolvedScope for_command(std::string_view command_key,
                            const std::vector<ResolvedEntry>& entries) const;
};

// A target is inside a scope when no deny value of its kind matches it and an allow value
// does; values of the other kind play no part. An empty scope admits nothing.
bool url_in_scope(const ResolvedScope& scope, std::string_view url);
bool path_in_scope(const ResolvedScope& scope, std::string_view path);

struct ResolvedGrants {
  AllowedCommands commands;
  Scopes scopes;
};

// Resolves the access data's "grants" list against the permission table, once at build time of
// the context, so that admitting a command is a single look-up. The order of entries and scope
// ids follows the order of the grants and set members, which keeps the tables reproducible and
// the scopes a command sees predictable. A permission without commands still matters: its
// scope values widen or narrow its plugin's global scope. A grant that names nothing is an
// error, since a typo in the data would otherwise take a right away without a word.
[[nodiscard]] std::expected<ResolvedGrants, std::string> resolve_grants(
    const PermissionTable& table, const nlohmann::json& grants);

}  // namespace quarvel::context
