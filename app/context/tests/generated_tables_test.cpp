/*
 * Compares what built_access() returns with what load_permission_table() and resolve_grants() make
 * of access.json at test time. Both sides pass through the same dump() overloads, which turn
 * commands, scopes and permissions into JSON so that one comparison covers a whole table. A field
 * that dump() leaves out is not compared, so a new field in these structures has to be added there
 * too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/context/access_tables.h"

namespace quarvel::context {
namespace {

using json = nlohmann::json;

json dump(const CommandTable& table) {
  json out = json::object();
  for (const auto& [key, entries] : table) {
    // A key with no entries leaves no trace in the dump, because out[key] is created only inside
    // this loop.
    for (const auto& e : entries) {
      json windows = json::array(), webviews = json::array();
      for (const auto& g : e.windows) windows.push_back(g.text());
      for (const auto& g : e.webviews) webviews.push_back(g.text());
      out[key].push_back({e.context.local, e.context.remote_url_pattern, windows, webviews,
                          e.scope_id ? json(*e.scope_id) : json()});
    }
  }
  return out;
}

json dump(const ResolvedScope& s) {
  return {s.allow, s.deny};
}

json dump(const Scopes& scopes) {
  json out = {{"command", json::object()}, {"global", json::object()}};
  // JSON object keys are strings, so the numeric scope id becomes decimal text.
  for (const auto& [id, s] : scopes.command) out["command"][std::to_string(id)] = dump(s);
  for (const auto& [plugin, s] : scopes.global) out["global"][plugin] = dump(s);
  return out;
}

json dump(const PermissionSet& s) {
  return {s.identifier, s.description, s.members};
}

json dump(const PermissionTable& table) {
  json out = json::object();
  for (const auto& [name, m] : table.manifests()) {
    json& j = out[name];
    // Null marks an absent default set, which keeps it distinct from one with no members.
    j["default"] = m.default_set ? dump(*m.default_set) : json();
    for (const auto& [id, p] : m.permissions) {
      j["permissions"][id] = {p.identifier, p.allow, p.deny,
                              p.scope_allow ? json(*p.scope_allow) : json(),
                              p.scope_deny ? json(*p.scope_deny) : json()};
    }
    for (const auto& [id, s] : m.sets) j["sets"][id] = dump(s);
  }
  return out;
}

// The tables compiled into the program are exactly what resolving access.json gives.
TEST(GeneratedAccessTables, EqualTheResolutionOfTheAccessData) {
  std::ifstream in(std::string(QUARVEL_CONTEXT_TEST_DIR) + "/../access.json");
  ASSERT_TRUE(in);
  const json data = json::parse(in);
  auto table = load_permission_table(data.at("manifests"));
  ASSERT_TRUE(table) << table.error();
  auto grants = resolve_grants(*table, data.at("grants"));
  ASSERT_TRUE(grants) << grants.error();

  const BuiltAccess built = built_access();
  EXPECT_EQ(dump(built.commands.allowed()), dump(grants->commands.allowed()));
  EXPECT_EQ(dump(built.commands.denied()), dump(grants->commands.denied()));
  EXPECT_EQ(built.commands.app_manifest(), grants->commands.app_manifest());
  EXPECT_EQ(dump(built.scopes), dump(grants->scopes));
  EXPECT_EQ(dump(built.permissions), dump(*table));
  // Without this, two empty command tables would compare equal and the test would prove nothing.
  EXPECT_FALSE(dump(built.commands.allowed()).empty());
}

}  // namespace
}  // namespace quarvel::context
