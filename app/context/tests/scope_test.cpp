/*
 * Tests how patterns and scopes decide whether a URL or a path is admitted, from the bottom up.
 * Glob is tried first, then url_matches() and path_matches(), then the scopes that combine such
 * patterns into allow and deny lists. The built context supplies the real scopes, and small
 * hand-made tables show how grants turn into entries and scope ids. The asset scope comes last,
 * with a fake folder resolver so that the results do not depend on the user's own folders.
 */
#include <gtest/gtest.h>

#include "app/context/app_context.h"
#include "app/context/pattern.h"
#include "app/context/tests/built_context.h"
#include "platform/path_text.h"

namespace quarvel::context {
namespace {

// Follows the route from a command key to its values: admit() yields the entries that apply, and
// for_command() collects the scope behind them. A key that is not admitted is recorded as a
// failure and continues with an empty entry list, so nothing absent is dereferenced.
ResolvedScope scope_of(std::string_view key) {
  auto entries = testing::built_context().commands.admit(key, "main", true);
  EXPECT_TRUE(entries) << key;
  return testing::built_context().scopes.for_command(
      key, entries ? *entries : std::vector<ResolvedEntry>{});
}

TEST(Glob, MatchesWithAndWithoutSeparator) {
  const struct {
    const char* pattern;
    char sep;
    const char* text;
    bool match;
  } cases[] = {
      {"*", 0, "", true},
      {"*", 0, "main", true},
      {"*", 0, "a/b:c", true},
      {"prismark-*", 0, "prismark-module-1", true},
      {"prismark-*", 0, "prismark", false},
      {"ma?n", 0, "main", true},
      {"main", 0, "Main", false},
      {"*", '/', "a", true},
      {"*", '/', ".hidden", true},
      {"*", '/', "a/b", false},
      {"**", '/', "a/b/.c", true},
      {"a/**/b", '/', "a/b", true},
      {"a/**/b", '/', "a/x/y/b", true},
      {"a/**/b", '/', "a/xb", false},
      {"a/**/*.txt", '/', "a/b.txt", true},
      {"a/**/*.txt", '/', "a/x/y/b.txt", true},
      {"a/**/*.txt", '/', "a/x/.txt", true},
      {"a/**/*.txt", '/', "a/x/b.png", false},
      {"a/*.txt", '/', "a/b.txt", true},
      {"a/*.txt", '/', "a/b/c.txt", false},
      {"a?c", '/', "a/c", false},
      {"*a*a*a*a*a*a*b", 0, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  // The last row has many stars and a text without the final "b". A matcher that retries every
  // split between the stars would take far too long on it, so the row guards running time as well
  // as the result.
  for (const auto& c : cases)
    EXPECT_EQ(Glob(c.pattern, c.sep).matches(c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(UrlPattern, MatchesThePartsAClientActsOn) {
  const struct {
    const char* pattern;
    const char* url;
    bool match;
  } cases[] = {
      {"http://127.0.0.1:*", "http://127.0.0.1:8123/api/v1/x?y=1", true},
      {"http://127.0.0.1:*", "http://127.0.0.1/", true},   // port 80 implied
      {"http://127.0.0.1:*", "http://127.1:9000/", true},  // shorthand of the same address
      {"http://127.0.0.1:*", "http://127.0.0.2:9000/", false},
      {"http://localhost:*", "http://LOCALHOST:3000", true},
      {"http://localhost:*", "http://localhost.evil.example:3000/", false},
      {"http://localhost:*", "http://localhost:1@evil.example/", false},
      {"http://localhost:*", "http://user:pw@localhost:1/", true},
      {"http://localhost:*", "https://localhost:3000/", false},
      {"http://localhost:*", "http://localhost:99999/", false},
      {"http://localhost:*", "not a url", false},
      {"https://**", "https://example.com/a/b?c#d", true},
      {"https://**", "https://example.com:8443/", true},
      {"https://**", "http://example.com/", false},
      {"https://*", "https://example.com/a/b", true},
      {"http://*", "http://example.com:8080/x", true},
      {"HTTP://*", "http://example.com/", true},
      {"mailto:*", "mailto:someone@example.com", true},
      {"tel:*", "tel:+1-555-0100", true},
      {"mailto:*", "file:///etc/passwd", false},
      {"https://*", "file:///etc/passwd", false},
      {"https://*", "javascript:alert(1)", false},
      {"https://example.com/docs/*", "https://example.com/docs/a", true},
      {"https://example.com/docs/*", "https://example.com/docs/a/b", false},
      {"https://example.com/docs/**", "https://example.com/docs/a/b", true},
      {"https://example.com/docs/**", "https://example.com/docs/../admin", false},
      {"http://[::1]:*", "http://[::1]:8080/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(url_matches(c.pattern, c.url), c.match) << c.pattern << " / " << c.url;
}

// The system reads a path only up to a NUL: "/srv/a/secret.key\0.png" opens "/srv/a/secret.key",
// so the pattern must not judge the bytes past the NUL.
TEST(PathPattern, APathHoldingANulMatchesNothing) {
  using namespace std::string_view_literals;
  EXPECT_TRUE(path_matches("/srv/**/*.png", "/srv/a/b.png"));
  // The sv suffix keeps the full length. As a plain C string the text would end at the NUL, and
  // the pattern would fail for want of ".png" without the NUL ever being seen.
  EXPECT_FALSE(path_matches("/srv/**/*.png", "/srv/a/secret.key\0.png"sv));
  EXPECT_FALSE(path_matches("/srv/**", "/srv/\0"sv));
}

// Where file names ignore letter case, a path in other letters names the same file, so a
// pattern must match it too: otherwise "/Srv/SECRET" would slip past a deny of "/srv/secret".
TEST(PathPattern, LetterCaseCountsAsTheSystemCountsIt) {
  // The expected result is asked of the platform layer, so the same test holds on systems that
  // ignore letter case and on those that do not.
  const bool names_ignore_case = platform::path_case_key("a") == platform::path_case_key("A");
  EXPECT_EQ(path_matches("/srv/secret/**", "/Srv/SECRET/key.pem"), names_ignore_case);
  // The escapes are the UTF-8 bytes of a small and a capital e with acute accent, so ignoring case
  // has to reach beyond ASCII.
  EXPECT_EQ(path_matches("/srv/caf\xC3\xA9/*.txt", "/srv/CAF\xC3\x89/A.TXT"), names_ignore_case);
  EXPECT_TRUE(path_matches("/srv/secret/**", "/srv/secret/key.pem"));
}

TEST(Scopes, BuiltTablesHoldTheCommandAndGlobalScopes) {
  const auto& s = testing::built_context().scopes;
  auto values = [](const std::vector<nlohmann::json>& v) { return nlohmann::json(v); };
  const auto http = nlohmann::json::parse(
      R"([{"url":"http://localhost:*"},{"url":"http://127.0.0.1:*"},{"url":"https://**"}])");
  ASSERT_EQ(s.command.size(), 7u);
  std::uint64_t id = 1;
  // Expects the ids to run from 1 to 7 without a gap, in iteration order.
  for (const auto& [key, scope] : s.command) {
    EXPECT_EQ(key, id++);
    EXPECT_TRUE(scope.deny.empty());
  }
  EXPECT_EQ(values(s.command.at(1).allow), nlohmann::json::parse(R"([{"url":"https://**"}])"));
  EXPECT_EQ(values(s.command.at(2).allow), nlohmann::json::parse(R"([{"path":"**"}])"));
  // Five ids hold equal values: scopes are kept per id and not merged when they are the same.
  for (std::uint64_t i = 3; i <= 7; ++i) EXPECT_EQ(values(s.command.at(i).allow), http) << i;
  ASSERT_EQ(s.global.size(), 1u);
  EXPECT_EQ(values(s.global.at("opener").allow),
            nlohmann::json::parse(
                R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_TRUE(s.global.at("opener").deny.empty());
}

TEST(Scopes, OpenerAndHttpSeeTheirScopes) {
  const auto open_url = scope_of("plugin:opener|open_url");
  const auto open_path = scope_of("plugin:opener|open_path");
  const auto fetch = scope_of("plugin:http|fetch");
  const struct {
    const ResolvedScope* scope;
    const char* target;
    bool url;
    bool allowed;
  } cases[] = {
      {&open_url, "https://example.com/", true, true},
      {&open_url, "http://example.com/", true, true},
      {&open_url, "mailto:a@example.com", true, true},
      {&open_url, "tel:123", true, true},
      {&open_url, "file:///etc/passwd", true, false},
      {&open_url, "ftp://example.com/", true, false},
      {&open_url, "/etc/passwd", false, false},  // open_url has no path values
      {&open_path, "/home/user/report.pdf", false, true},
      {&open_path, "relative/.hidden", false, true},
      {&fetch, "http://localhost:5173/api", true, true},
      {&fetch, "http://127.0.0.1:41234/quarvel-agent/health", true, true},
      {&fetch, "https://any.example.net/x", true, true},
      {&fetch, "http://example.com/", true, false},
      {&fetch, "http://localhost:1@example.com/", true, false},
      {&fetch, "ws://localhost:1/", true, false},
  };
  for (const auto& c : cases) {
    // The flag selects the check, since URL values and path values are judged separately: a path
    // is refused by a scope that holds only URLs.
    bool got = c.url ? url_in_scope(*c.scope, c.target) : path_in_scope(*c.scope, c.target);
    EXPECT_EQ(got, c.allowed) << c.target;
  }
  // Own plugins' commands have no scope at all.
  auto none = scope_of("plugin:misc|read_text_file");
  EXPECT_TRUE(none.allow.empty() && none.deny.empty());
  // A scope without allow values admits nothing; it does not mean unrestricted.
  EXPECT_FALSE(url_in_scope(none, "https://example.com/"));
}

TEST(Scopes, DenyValuesWinOverAllowValues) {
  ResolvedScope s;
  // The double braces make an object with one key. With single braces the same two strings would
  // become a two-element array.
  s.allow = {{{"url", "https://**"}}, {{"path", "/data/**"}}};
  s.deny = {{{"url", "https://blocked.example/*"}}, {{"path", "/data/secret/**"}}};
  EXPECT_TRUE(url_in_scope(s, "https://ok.example/"));
  EXPECT_FALSE(url_in_scope(s, "https://blocked.example/x"));
  EXPECT_TRUE(path_in_scope(s, "/data/a/b"));
  EXPECT_FALSE(path_in_scope(s, "/data/secret/key"));
  // Compared as plain text, this path would match the allow pattern and miss the deny pattern, and
  // the next one would pass as lying under /data. Dot-dot segments therefore have to be dealt with
  // before the patterns apply.
  EXPECT_FALSE(path_in_scope(s, "/data/a/../secret/key"));
  EXPECT_FALSE(path_in_scope(s, "/data/../etc/passwd"));
}

TEST(Grants, ScopedPermissionsTakeIdsInTheOrderTheyAreReached) {
  auto t = load_permission_table(nlohmann::json::parse(R"({
    "p": {"commands": ["a", "b"],
          "permissions": [{"identifier": "allow-any", "scope_allow": [{"url": "x:*"}]}],
          "default": ["allow-b", "allow-a", "allow-any"]},
    "core": {"default": ["core:q:default"]},
    "core:q": {"commands": ["c"], "default": ["allow-c"]}
  })"));
  ASSERT_TRUE(t) << t.error();
  // The first grant leads through core:q:default to the command c. The second gives a an entry
  // without a scope. The third carries a scope and walks the default set as stored: b takes id 1,
  // a takes id 2, and allow-any names no command and takes none.
  auto r = resolve_grants(*t, nlohmann::json::parse(R"([
    "core:default", "p:allow-a",
    {"identifier": "p:default", "allow": [{"path": "/tmp/*"}]}
  ])"));
  ASSERT_TRUE(r) << r.error();
  const auto& allowed = r->commands.allowed();
  ASSERT_EQ(allowed.size(), 3u);
  ASSERT_TRUE(allowed.contains("plugin:q|c"));  // "core:" dropped from the plugin name
  const auto& a = allowed.at("plugin:p|a");
  // The command a is granted twice, and both entries are kept, the unscoped one first.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_FALSE(a[0].scope_id);
  EXPECT_EQ(a[1].scope_id, 2u);  // b was reached first within the set
  EXPECT_EQ(allowed.at("plugin:p|b")[0].scope_id, 1u);
  ASSERT_EQ(r->scopes.command.size(), 2u);
  // The command-less permission feeds the plugin's global scope: its own value and the grant's.
  EXPECT_EQ(nlohmann::json(r->scopes.global.at("p").allow),
            nlohmann::json::parse(R"([{"url":"x:*"},{"path":"/tmp/*"}])"));

  // The refused grants are, in turn, an unknown permission, an unknown manifest, a name without a
  // manifest, a value that is neither string nor object, and an allow list that is not an array.
  for (const char* bad : {R"(["p:allow-z"])", R"(["nowhere:default"])", R"(["default"])", R"([42])",
                          R"([{"identifier": "p:default", "allow": "x"}])"}) {
    EXPECT_FALSE(resolve_grants(*t, nlohmann::json::parse(bad))) << bad;
  }
}

// An absolute path on this system: the text itself on POSIX, on the working folder's drive on
// Windows.
std::filesystem::path on_this_system(const std::string& text) {
  // Joining a drive with a rooted path keeps the drive: "C:" and "/home/u" give "C:/home/u". On
  // POSIX root_name() is empty and the text stays as it is.
  return std::filesystem::current_path().root_name() / platform::path_from_utf8(text);
}

class FakeFolders : public BaseFolderResolver {
 public:
  std::optional<std::filesystem::path> resolve(std::string_view variable) const override {
    if (variable == "$DOWNLOAD") return on_this_system("/home/u/Downloads");
    // The trailing slash is part of the test: "/home/u/notes.txt" is admitted through this folder,
    // so joining it with the rest of a pattern must not leave a doubled slash that matches
    // nothing.
    if (variable == "$HOME") return on_this_system("/home/u/");
    if (variable == "$APPDATA") return on_this_system("/home/u/.config/com.quarvel");
    // Glob characters in a folder name.
    if (variable == "$TEMP") return on_this_system("/tmp/we*rd");
    // Listed variables without a fake folder end here, and their patterns must then match nothing
    // instead of failing the whole check.
    return std::nullopt;
  }
};

// A folder's own name is taken literally, so the star in "we*rd" does not admit "weird". Sharing a
// prefix is not enough either: "/home/uv/x" is not under "/home/u", and the folder "/home/u"
// itself is not admitted.
TEST(AssetScope, AdmitsFilesUnderTheListedFoldersOnly) {
  const auto& scope = testing::built_context().config.asset_protocol.scope;
  FakeFolders folders;
  const struct {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/home/u/Downloads/a.png", true},
      {"/home/u/Downloads/x/y/z.png", true},
      {"/home/u/Downloads/.cache/x", true},
      {"/home/u/Downloads/.hidden", true},
      {"/home/u/.config/com.quarvel/logs/quarvel.log", true},
      {"/home/u/notes.txt", true},
      {"/home/u", false},
      {"/home/u/Downloads/../../v/secret", false},
      {"/home/uv/x", false},
      {"/etc/passwd", false},
      {"/tmp/we*rd/a", true},
      {"/tmp/weird/a", false},
      {"relative/a.png", false},
  };
  for (const auto& c : cases) {
    const std::string path = c.path;
    // Only rooted texts get the drive. The relative path has to stay relative, because being
    // refused for that is what its row checks.
    const auto on_disk =
        path.starts_with('/') ? on_this_system(path) : platform::path_from_utf8(path);
    EXPECT_EQ(scope.allows(on_disk, folders), c.allowed) << c.path;
  }

  // A variable the path resolution does not know matches nothing; dots can be made literal.
  AssetProtocolScope strict{{"$UNKNOWN/**", "$DOWNLOAD/**"}, {}, true};
  EXPECT_TRUE(strict.allows(on_this_system("/home/u/Downloads/a/b"), folders));
  // The third member is set here, so "**" no longer covers a segment that begins with a dot. The
  // built scope leaves it off and admits the same folder above.
  EXPECT_FALSE(strict.allows(on_this_system("/home/u/Downloads/.hidden/b"), folders));
  AssetProtocolScope denying{{"$HOME/**"}, {"$DOWNLOAD/**"}, false};
  // The path matches both lists, as Downloads lies inside the home folder, and the deny entry
  // decides.
  EXPECT_FALSE(denying.allows(on_this_system("/home/u/Downloads/a"), folders));
  EXPECT_TRUE(denying.allows(on_this_system("/home/u/Music/a"), folders));
}

}  // namespace
}  // namespace quarvel::context
