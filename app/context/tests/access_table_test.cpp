/*
 * Checks command admission at two levels. Most tests use the built application context and compare
 * its allowed table with a fixture key list and with the names that plugin handlers answer, so a
 * grant added or lost shows up as a difference. The last test builds a small table by hand for
 * rules that the built one does not exercise: remote pages, web-view patterns, denied keys and an
 * application manifest. Refusals are compared by their full text as well as by failure.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/context/app_context.h"
#include "app/context/tests/built_context.h"
#include "app/context/tests/key_lists.h"

namespace quarvel::context {
namespace {

using testing::fixture_keys;

// "plugin:voice|stop_recording" gives "stop_recording". Without a bar, npos + 1 wraps to 0 and the
// whole key comes back.
std::string command_of(const std::string& key) {
  return key.substr(key.find('|') + 1);
}

// Compares the built table with the fixture in three steps: the keys and their order, the entries
// under each key, and then totals over the whole table. A deliberate change of grants therefore
// needs the fixture and the totals changed together.
TEST(AllowedCommands, ResolvedTableEqualsTheTranscribedKeyList) {
  const auto& table = testing::built_context().commands.allowed();
  const auto expected = fixture_keys();
  ASSERT_EQ(expected.size(), 252u);

  // The key lists are compared with ASSERT because the loop below dereferences table.find without
  // a check; equal lists guarantee that each lookup succeeds.
  std::vector<std::string> actual_keys, expected_keys;
  for (const auto& [key, entries] : table) actual_keys.push_back(key);
  for (const auto& k : expected) expected_keys.push_back(k.key);
  // The fixture is in the table's byte order, so this also checks the ordering.
  ASSERT_EQ(actual_keys, expected_keys);

  std::size_t entries = 0, scoped = 0;
  std::map<std::size_t, std::size_t> keys_by_entry_count;
  for (const auto& k : expected) {
    const auto& got = table.find(k.key)->second;
    // Sizes must agree before the entries are indexed in step, otherwise the shorter list would be
    // read past its end.
    ASSERT_EQ(got.size(), k.entries.size()) << k.key;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].scope_id, k.entries[i]) << k.key << " entry " << i;
      EXPECT_TRUE(got[i].context.local) << k.key;
      ASSERT_EQ(got[i].windows.size(), 1u) << k.key;
      EXPECT_EQ(got[i].windows[0].text(), "*") << k.key;
      EXPECT_TRUE(got[i].webviews.empty()) << k.key;
      // Adds 1 for an entry with a scope id and 0 for one without.
      scoped += got[i].scope_id.has_value();
    }
    entries += got.size();
    ++keys_by_entry_count[got.size()];
  }
  // The totals agree with each other: 222 keys with one entry, 29 with two and 1 with three make
  // 252 keys and 222 + 58 + 3 = 283 entries.
  EXPECT_EQ(entries, 283u);
  EXPECT_EQ(scoped, 7u);
  EXPECT_EQ(keys_by_entry_count, (std::map<std::size_t, std::size_t>{{1, 222}, {2, 29}, {3, 1}}));
  EXPECT_TRUE(testing::built_context().commands.denied().empty());
  EXPECT_FALSE(testing::built_context().commands.app_manifest());
}

// Runs each fixture key from four window labels. The empty label belongs to them because the
// window pattern "*" also matches an empty text. The number of admitted entries must equal the
// fixture's, so no entry is lost on the way from the table to the caller.
TEST(AllowedCommands, EveryListedKeyIsAdmittedFromAnyWindowOfTheApplication) {
  for (const auto& k : fixture_keys()) {
    for (std::string_view window : {"main", "indicator", "prismark-module-42", ""}) {
      auto admitted = testing::built_context().commands.admit(k.key, window, true);
      ASSERT_TRUE(admitted) << k.key << " from " << window << ": " << admitted.error();
      ASSERT_EQ(admitted->size(), k.entries.size()) << k.key;
      for (std::size_t i = 0; i < k.entries.size(); ++i)
        EXPECT_EQ((*admitted)[i].scope_id, k.entries[i]) << k.key;
    }
    // A page that is not the application's own matches no entry.
    auto remote = testing::built_context().commands.admit(k.key, "main", false);
    // Asserted before error() is read, since reading the error of a result that holds a value is
    // undefined.
    ASSERT_FALSE(remote) << k.key;
    EXPECT_EQ(remote.error(), "Command " + k.key + " not allowed by ACL");
  }
}

// A name that no grant covers, a misspelt key and an unknown plugin all give the same text with
// the key as it was asked for, so the reason cannot be told from the error.
TEST(AllowedCommands, RefusesEverythingElseWithTheAclText) {
  // The key with a trailing NUL is built with its length, 18 characters plus the NUL; from a plain
  // literal the view would end at "show" and test another key. "plugin:" and "plugin:window" show
  // that the prefix alone makes a text a plugin command, even without a bar.
  const std::string_view refused[] = {
      // Answered by the misc handler, or named in its manifest, but granted by nothing.
      "plugin:misc|is_online", "plugin:misc|get_cpu_arch", "plugin:misc|get_long_os_version",
      "plugin:misc|get_user_location", "plugin:misc|extract_zip_file_command",
      "plugin:misc|read_file_as_data_url",
      // Permissions that exist but that no grant names.
      "plugin:app|app_hide", "plugin:app|set_app_theme", "plugin:window|hide",
      "plugin:window|set_title", "plugin:window|create", "plugin:webview|print",
      "plugin:webview|set_webview_zoom", "plugin:os|hostname", "plugin:shell|execute",
      "plugin:shell|spawn", "plugin:deep-link|register", "plugin:clipboard-manager|read_text",
      "plugin:clipboard-manager|clear", "plugin:global-shortcut|register_all",
      // "allow-ask" and "allow-confirm" admit `message`; no command has their names.
      "plugin:dialog|ask", "plugin:dialog|confirm",
      // Core plugins go by their short names; keys are compared byte for byte.
      "plugin:core:window|show", "plugin:Window|show", "plugin:window|Show", "plugin:window|show ",
      "plugin:window|", "plugin:|show", "plugin:window", "plugin:window|show|show",
      std::string_view("plugin:window|show\0", 19),
      // Plugins without a manifest.
      "plugin:single-instance|ping", "plugin:prevent-default|ping", "plugin:nope|ping",
      "plugin:", ""};
  for (auto key : refused) {
    if (key.empty()) continue;  // an empty text is an application command, see below
    auto r = testing::built_context().commands.admit(key, "main", true);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), "Command " + std::string(key) + " not allowed by ACL");
  }
}

// These pass with an empty entry list because the built context has no application manifest.
// "Plugin:window|hide" is among them since the prefix is compared with letter case, and the empty
// text since it has no prefix at all.
TEST(AllowedCommands, ApplicationCommandsPassWithoutTheTables) {
  for (std::string_view command : {"frontend_log", "socket_raw_log_append",
                                   "prismark_open_module_window", "Plugin:window|hide", ""}) {
    auto r = testing::built_context().commands.admit(command, "main", true);
    ASSERT_TRUE(r) << command;
    EXPECT_TRUE(r->empty());
  }
}

// Compares both ways for each plugin: a handler name without a grant fails, and so does a grant
// without a handler name. The exceptions, all in misc, are listed by name below.
TEST(AllowedCommands, AdmitsExactlyWhatTheOwnPluginsGrantAgainstTheirHandlers) {
  // Names that each own plugin's handler answers; misc answers three names the grants refuse.
  const std::map<std::string, std::set<std::string>> handled = {
      {"auth-server",
       {"stop_auth_server", "start_auth_server", "get_auth_server_url", "get_auth_server_port"}},
      {"gateway",
       {"gateway_start", "gateway_stop", "gateway_restart", "get_gateway_info",
        "workspace_apply_directory", "workspace_clear_override"}},
      {"helloworld", {"ping"}},
      {"trayv2", {"ping", "set_locale", "get_locale"}},
      {"voice",
       {"is_macos", "supports_system_audio_capture", "check_microphone_permission",
        "request_microphone_permission", "open_microphone_settings",
        "check_audio_capture_permission", "open_audio_capture_settings", "get_recording_status",
        "start_recording", "stop_recording", "cancel_recording", "get_transcription_status",
        "start_transcription", "stop_transcription", "cancel_transcription"}},
      {"windows",
       {"window_save_state", "window_close", "window_set_floating", "window_position",
        "window_get_floating", "window_minimize", "window_destroy", "window_unmaximize",
        "window_show", "window_hide", "window_resize_default", "window_is_visible",
        "window_navigate", "window_traffic_light_center_y", "window_is_maximized",
        "window_emit_navigate", "window_maximize", "window_restore_state",
        "window_set_dock_visibility"}},
      {"misc", testing::misc_answers()},
  };
  // The handler answers these, but no grant names them, so they are taken out of the expected set.
  const std::set<std::string> misc_refused = {"get_cpu_arch", "get_long_os_version", "is_online"};
  // The opposite case: granted, though the handler does not answer them, so they are added to the
  // expected set.
  const std::set<std::string> misc_without_handler = {
      "audio_exist",        "audio_open",         "delete_session_folder",
      "get_audio_data",     "get_audio_duration", "get_audio_path",
      "get_git_hash",       "open_app_data_dir",  "opinionated_md_to_html",
      "parse_meeting_link", "play_sound_effect"};
  for (const auto& [plugin, names] : handled) {
    std::set<std::string> admitted;
    // The bar closes the plugin name in the prefix, so a plugin whose name merely begins with the
    // same letters is not counted.
    for (const auto& [key, entries] : testing::built_context().commands.allowed())
      if (key.starts_with("plugin:" + plugin + "|")) admitted.insert(command_of(key));
    std::set<std::string> expected = names;
    if (plugin == "misc") {
      for (const auto& n : misc_refused) expected.erase(n);
      expected.insert(misc_without_handler.begin(), misc_without_handler.end());
    }
    EXPECT_EQ(admitted, expected) << plugin;
  }
}

// Each entry carries its own scope id, so the ids that come back tell which entries matched a
// caller.
TEST(AllowedCommands, DeniedTableIsConsultedFirstAndPatternsSelectEntries) {
  // A small table of its own, to show the rules that the built table never exercises.
  auto entry = [](bool local, std::string remote, const std::vector<std::string>& windows,
                  const std::vector<std::string>& webviews, std::optional<std::uint64_t> id) {
    ResolvedEntry e;
    e.context = {local, std::move(remote)};
    for (const auto& w : windows) e.windows.emplace_back(w);
    for (const auto& w : webviews) e.webviews.emplace_back(w);
    e.scope_id = id;
    return e;
  };
  CommandTable allowed, denied;
  // Entry 1 takes one exact window, entry 2 a family of labels, and entry 3 any window, but just
  // for remote pages that match its URL pattern.
  allowed["plugin:x|a"] = {entry(true, "", {"main"}, {}, 1), entry(true, "", {"prismark-*"}, {}, 2),
                           entry(false, "https://*.example.org", {"*"}, {}, 3)};
  allowed["plugin:x|b"] = {entry(true, "", {"main"}, {}, std::nullopt)};
  allowed["plugin:x|c"] = {entry(true, "", {}, {"browser-*"}, 4)};
  // The denied entry names the window "other", yet the call from "main" below is refused: the key
  // alone decides, not the entry's patterns.
  denied["plugin:x|b"] = {entry(true, "", {"other"}, {}, std::nullopt)};
  // The last argument says that the application has a manifest, which the final check depends on.
  AllowedCommands commands(std::move(allowed), std::move(denied), true);

  // A refusal gives an empty list, and an entry without a scope id counts as 0, so the two stay
  // apart.
  auto ids = [&](std::string_view key, Caller caller) {
    std::vector<std::uint64_t> out;
    auto r = commands.admit(key, caller);
    if (!r) return out;
    for (const auto& e : *r) out.push_back(e.scope_id.value_or(0));
    return out;
  };
  // The label "main" fits entry 1 but not "prismark-*", and entry 3 is skipped although its window
  // pattern is "*", because the page is the application's own.
  EXPECT_EQ(ids("plugin:x|a", {"main", "", true, ""}), std::vector<std::uint64_t>{1});
  EXPECT_EQ(ids("plugin:x|a", {"prismark-module-1", "", true, ""}), std::vector<std::uint64_t>{2});
  EXPECT_EQ(ids("plugin:x|a", {"indicator", "", true, ""}), std::vector<std::uint64_t>{});
  // The same window with a remote page turns the result round: both local entries drop out, and
  // the host app.example.org fits "*.example.org". The pattern has no path part, so "/x" does not
  // matter.
  EXPECT_EQ(ids("plugin:x|a", {"main", "", false, "https://app.example.org/x"}),
            std::vector<std::uint64_t>{3});
  // example.net does not fit the host pattern, and the local entries do not apply to a remote
  // page, so nothing is left.
  EXPECT_EQ(ids("plugin:x|a", {"main", "", false, "https://example.net/"}),
            std::vector<std::uint64_t>{});
  // The web view's label is enough when a webview pattern matches.
  EXPECT_EQ(ids("plugin:x|c", {"main", "browser-7", true, ""}), std::vector<std::uint64_t>{4});
  EXPECT_EQ(ids("plugin:x|c", {"main", "main", true, ""}), std::vector<std::uint64_t>{});
  // A key of the denied table is refused even where an allowed entry would match.
  auto b = commands.admit("plugin:x|b", "main", true);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "Command plugin:x|b not allowed by ACL");
  // With an application manifest, the application's own commands need keys too.
  EXPECT_FALSE(commands.admit("frontend_log", "main", true));
}

}  // namespace
}  // namespace quarvel::context
