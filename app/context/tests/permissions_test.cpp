/*
 * Holds the permission table of the built context to counts, names, orders and exceptions written
 * out by hand, then tries the table's own insertion and the loader on small inputs. Most tests
 * read the shared table through table(); the insertion and loader tests make their own, so nothing
 * here changes the shared one. Look-ups come in two forms: permission() takes manifest and
 * identifier apart, while find() takes them joined by a colon and returns a variant that tells a
 * set, a permission and a miss apart.
 */
#include <gtest/gtest.h>

#include "app/context/app_context.h"
#include "app/context/tests/built_context.h"

namespace quarvel::context {
namespace {

const PermissionTable& table() {
  return testing::built_context().permissions;
}

// Dereferences the manifest and its default set unchecked, so it may be called only with a
// manifest that has both. It returns a copy of the members in stored order.
std::vector<std::string> default_members(std::string_view manifest) {
  return table().manifest(manifest)->default_set->members;
}

// The totals can be checked by hand: the thirty counts add up to 655, which is 327 allow
// permissions, 327 deny permissions and the single one that names no command. Adding a command to
// a manifest normally raises its count by two and both totals by one. Byte order puts
// "window-state" before "windows", because '-' sorts below 's'.
TEST(PermissionTable, HoldsThirtyManifestsInByteOrderWithTheirPermissionCounts) {
  const std::vector<std::pair<std::string, std::size_t>> expected = {{"auth-server", 8},
                                                                     {"autostart", 6},
                                                                     {"clipboard-manager", 12},
                                                                     {"core", 0},
                                                                     {"core:app", 30},
                                                                     {"core:event", 8},
                                                                     {"core:image", 10},
                                                                     {"core:menu", 44},
                                                                     {"core:path", 16},
                                                                     {"core:resources", 2},
                                                                     {"core:tray", 24},
                                                                     {"core:webview", 36},
                                                                     {"core:window", 156},
                                                                     {"deep-link", 8},
                                                                     {"dialog", 10},
                                                                     {"gateway", 12},
                                                                     {"global-shortcut", 10},
                                                                     {"helloworld", 2},
                                                                     {"http", 10},
                                                                     {"misc", 98},
                                                                     {"opener", 7},
                                                                     {"os", 16},
                                                                     {"process", 4},
                                                                     {"shell", 10},
                                                                     {"store", 28},
                                                                     {"trayv2", 6},
                                                                     {"updater", 8},
                                                                     {"voice", 30},
                                                                     {"window-state", 6},
                                                                     {"windows", 38}};
  std::vector<std::pair<std::string, std::size_t>> actual;
  std::size_t allow_one = 0, deny_one = 0, neither = 0;
  for (const auto& [name, m] : table().manifests()) {
    actual.emplace_back(name, m.permissions.size());
    // Has to end the test when the set is absent, since the lines below dereference it.
    ASSERT_TRUE(m.default_set) << name;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_TRUE(m.sets.empty()) << name;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      // Qualified names join manifest and identifier with a colon, and manifest names such as
      // "core:window" hold one themselves. The split between the two stays unambiguous only while
      // identifiers have none.
      EXPECT_EQ(id.find(':'), std::string::npos);
      // With at most one command per permission, each permission falls into exactly one of the
      // three tallies below, where a true condition adds one.
      EXPECT_LE(p.allow.size() + p.deny.size(), 1u) << name << ":" << id;
      allow_one += p.allow.size() == 1 && p.deny.empty();
      deny_one += p.deny.size() == 1 && p.allow.empty();
      neither += p.allow.empty() && p.deny.empty();
    }
    // No default set lists a deny permission.
    for (const auto& member : m.default_set->members)
      EXPECT_FALSE(member.starts_with("deny-")) << name << ": " << member;
  }
  // Compares position by position, so a manifest that is missing, extra, out of order or of
  // another size fails here.
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(allow_one, 327u);
  EXPECT_EQ(deny_one, 327u);
  EXPECT_EQ(neither, 1u);
}

// The rule replaces each underscore of the command with a hyphen and puts "allow-" or "deny-" in
// front: "md5_hash" gives "allow-md5-hash" and "deny-md5-hash". The permission's command list
// keeps the underscores, as that is the spelling command keys are built from.
TEST(PermissionTable, NamesPermissionsByThePlainRule) {
  const struct {
    const char* manifest;
    const char* command;
  } cases[] = {{"auth-server", "start_auth_server"},
               {"windows", "window_traffic_light_center_y"},
               {"misc", "md5_hash"},
               {"misc", "write_base64_file"},
               {"misc", "opinionated_md_to_html"},
               {"misc", "read_file_as_data_url"},
               {"core:webview", "set_webview_zoom"},
               {"clipboard-manager", "read_image"},
               {"core:app", "app_hide"}};
  for (const auto& c : cases) {
    std::string cmd = c.command, hy = cmd;
    std::replace(hy.begin(), hy.end(), '_', '-');
    const auto* allow = table().permission(c.manifest, "allow-" + hy);
    const auto* deny = table().permission(c.manifest, "deny-" + hy);
    // Both pointers are dereferenced below, so a miss must end the test here.
    ASSERT_TRUE(allow && deny) << c.manifest << " " << cmd;
    EXPECT_EQ(allow->allow, std::vector<std::string>{cmd});
    EXPECT_TRUE(allow->deny.empty());
    EXPECT_EQ(deny->deny, std::vector<std::string>{cmd});
    EXPECT_TRUE(deny->allow.empty());
    EXPECT_FALSE(allow->scope_allow || allow->scope_deny);
  }
  // Same identifier, different manifests: distinct permissions.
  EXPECT_NE(table().permission("helloworld", "allow-ping"),
            table().permission("trayv2", "allow-ping"));
  // The identifier recurs in three manifests, so it identifies a permission only together with its
  // manifest.
  for (auto m : {"core:image", "core:menu", "core:tray"})
    EXPECT_TRUE(table().permission(m, "allow-new"));
  // Look-ups are exact.
  EXPECT_EQ(table().permission("core:tray", "allow-set-icon")->allow,
            std::vector<std::string>{"set_icon"});
  EXPECT_EQ(table().permission("core:menu", "allow-remove")->allow,
            std::vector<std::string>{"remove"});
  EXPECT_EQ(table().permission("core:window", "allow-is-maximizable")->allow,
            std::vector<std::string>{"is_maximizable"});
  // A near miss finds nothing instead of the closest name: "allow-create" exists in core:window
  // but not in core:webview, and the longer "allow-create-webview" does not exist in core:window.
  EXPECT_FALSE(table().permission("core:webview", "allow-create"));
  EXPECT_TRUE(table().permission("core:window", "allow-create"));
  EXPECT_FALSE(table().permission("core:window", "allow-create-webview"));
  EXPECT_FALSE(table().manifest("single-instance"));
  EXPECT_FALSE(table().manifest("prevent-default"));
}

TEST(PermissionTable, KeepsTheTwoDepartures) {
  // dialog: ask, confirm and message all stand for the command `message`.
  for (auto id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(table().permission("dialog", id)->allow, std::vector<std::string>{"message"}) << id;
  // The deny side maps the same way. Because the three names share one command, the table cannot
  // allow one kind of dialog box and deny another.
  for (auto id : {"deny-ask", "deny-confirm", "deny-message"})
    EXPECT_EQ(table().permission("dialog", id)->deny, std::vector<std::string>{"message"}) << id;
  // Open and save follow the plain rule again. Together with ask, confirm and message that makes
  // five names with two permissions each, the 10 counted for this manifest.
  EXPECT_EQ(table().permission("dialog", "allow-open")->allow, std::vector<std::string>{"open"});
  EXPECT_EQ(table().permission("dialog", "deny-save")->deny, std::vector<std::string>{"save"});

  // opener: "allow-default-urls" names no command and carries the four URL values in order.
  const auto* urls = table().permission("opener", "allow-default-urls");
  ASSERT_TRUE(urls);
  EXPECT_TRUE(urls->allow.empty() && urls->deny.empty());
  ASSERT_TRUE(urls->scope_allow);
  // Wrapping the values in a JSON array compares them in order, so swapping two URLs fails.
  EXPECT_EQ(nlohmann::json(*urls->scope_allow),
            nlohmann::json::parse(
                R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_FALSE(urls->scope_deny);
  // This permission has no deny twin, which is why opener has an odd count of 7 and why one
  // permission in the whole table names no command.
  EXPECT_FALSE(table().permission("opener", "deny-default-urls"));
}

// The order of a default set is more than presentation: resolve_grants() numbers scopes in the
// order in which it reaches the permissions, so reordering members can change scope ids. The short
// sets are therefore compared in full and the long ones by size, first and last member.
TEST(PermissionTable, DefaultSetsKeepTheirStoredOrder) {
  EXPECT_EQ(default_members("core"),
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(default_members("updater"),
            (std::vector<std::string>{"allow-check", "allow-download", "allow-install",
                                      "allow-download-and-install"}));
  EXPECT_EQ(default_members("dialog"),
            (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
  EXPECT_EQ(default_members("opener"),
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir",
                                      "allow-default-urls"}));
  EXPECT_EQ(default_members("core:resources"), std::vector<std::string>{"allow-close"});
  // These two manifests have permissions, 12 and 10 of them, but their default sets list none.
  // What an application needs from them has to be granted by name.
  EXPECT_TRUE(default_members("clipboard-manager").empty());
  EXPECT_TRUE(default_members("global-shortcut").empty());

  // A swap in the middle of one of these sets passes here, since only the length and both ends are
  // checked. The comparison with access.json in generated_tables_test.cpp covers the full lists.
  const struct {
    const char* manifest;
    std::size_t size;
    const char* first;
    const char* last;
  } cases[] = {
      {"store", 14, "allow-load", "allow-save"},
      {"misc", 41, "allow-get-git-hash", "allow-set-prevent-system-sleep"},
      {"core:window", 28, "allow-get-all-windows", "allow-internal-toggle-maximize"},
      {"core:webview", 4, "allow-get-all-webviews", "allow-internal-toggle-devtools"},
      {"core:app", 8, "allow-version", "allow-supports-multiple-windows"},
      {"core:menu", 22, "allow-new", "allow-set-icon"},
      {"core:path", 8, "allow-resolve-directory", "allow-is-absolute"},
      {"core:tray", 12, "allow-new", "allow-set-show-menu-on-left-click"},
      {"os", 7, "allow-arch", "allow-version"},
      {"windows", 19, "allow-window-show", "allow-window-set-dock-visibility"},
      {"voice", 15, "allow-is-macos", "allow-cancel-transcription"},
      {"gateway", 6, "allow-get-gateway-info", "allow-workspace-clear-override"},
      {"auth-server", 4, "allow-start-auth-server", "allow-get-auth-server-url"},
      {"trayv2", 3, "allow-ping", "allow-get-locale"},
  };
  for (const auto& c : cases) {
    auto m = default_members(c.manifest);
    // Stops before front() and back(), which are undefined on an empty vector.
    ASSERT_EQ(m.size(), c.size) << c.manifest;
    EXPECT_EQ(m.front(), c.first) << c.manifest;
    EXPECT_EQ(m.back(), c.last) << c.manifest;
  }
}

// The manifest part may itself contain a colon, so "core:path:default" has to be read as manifest
// "core:path" and name "default", not as "core" and "path:default".
TEST(PermissionTable, FindsByQualifiedIdentifier) {
  auto set = table().find("core:path:default");
  ASSERT_TRUE(std::holds_alternative<const PermissionSet*>(set));
  // Compares addresses, not contents: find() must point at the set stored in the table, so the
  // pointer is usable only as long as that table lives.
  EXPECT_EQ(std::get<const PermissionSet*>(set), &*table().manifest("core:path")->default_set);
  auto perm = table().find("core:window:allow-close");
  ASSERT_TRUE(std::holds_alternative<const Permission*>(perm));
  EXPECT_EQ(std::get<const Permission*>(perm), table().permission("core:window", "allow-close"));
  // Three kinds of miss give the same empty alternative: an unknown name in a known manifest, an
  // unknown manifest, and a name without any colon.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(table().find("core:path:allow-nothing")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(table().find("nowhere:default")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(table().find("default")));
}

// Insertion replaces the whole record and never merges. The second "allow-x" leaves one permission
// whose only command is "y", and inserting an empty manifest under "p" drops the permission that
// was there.
TEST(PermissionTable, InsertReplacesAnEarlierRecord) {
  PermissionManifest m;
  PermissionTable::insert(m, {"allow-x", {"x"}, {}, {}, {}});
  PermissionTable::insert(m, {"allow-x", {"y"}, {}, {}, {}});
  ASSERT_EQ(m.permissions.size(), 1u);
  EXPECT_EQ(m.permissions.at("allow-x").allow, std::vector<std::string>{"y"});
  PermissionTable t;
  t.insert("p", m);
  t.insert("p", PermissionManifest{});
  EXPECT_TRUE(t.manifest("p")->permissions.empty());
}

// Since insertion replaces silently, the loader has to detect duplicates itself. In the second
// case the command "x" already yields "allow-x", so the explicit record of that name is a repeat.
// Members of a default set must also resolve within the data given: "b:default" fails because
// there is no manifest "b".
TEST(PermissionTable, LoaderRefusesDataThatWouldResolveWrongly) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a": {"commands": ["x", "x"], "default": []}})", "given twice"},
      {R"({"a": {"commands": ["x"], "permissions": [{"identifier": "allow-x"}], "default": []}})",
       "given twice"},
      {R"({"a": {"commands": ["x"], "default": ["allow-y"]}})", "names nothing"},
      {R"({"a": {"commands": ["x"], "default": ["b:default"]}})", "names nothing"},
      {R"({"a": {"commands": ["x"]}})", "no default set"},
      {R"({"a": {"commands": "x", "default": []}})", "wrong type"},
      {R"({"a": {"permissions": [{"identifier": "b:c"}], "default": []}})", "bad identifier"},
      {R"([])", "not an object"},
  };
  for (const auto& [json, error] : cases) {
    auto r = load_permission_table(nlohmann::json::parse(json));
    ASSERT_FALSE(r) << json;
    // Looks for a fragment only, so the rest of the message may change without breaking the test.
    EXPECT_NE(r.error().find(error), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace quarvel::context
