// The window commands and the window-state file.

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "common/text.h"
#include "plugins/windows/tests/windows_fixture.h"
#include "shell/paths.h"
#include "shell/plugins/window_state.h"

namespace quarvel::windows::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sends the window commands as a page would and compares the answers, the logged lines and the
// headless backend's view of the windows. In the fixture tests, start() builds the application and
// its calling page, show() creates the window a case needs, and on() or invoke() sends the command
// and waits for the answer. Placement, addresses and the state file's text are also tested by
// direct calls, with no application running. Reading the log empties it, so a test calls
// messages() once to drop earlier lines before the step it measures.
constexpr QuarvelWindow kMain = QuarvelWindow::Main;
constexpr QuarvelWindow kIndicator = QuarvelWindow::Indicator;

// Gives an empty string when the file cannot be opened, so a file that was not written shows up as
// a failed comparison and not as an exception. The stream is in text mode, so line ends read as a
// plain newline on Windows too, which the layout checks on the saved file rely on.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(WindowsTest, CommandNamesAreMatchedExactly) {
  start();
  // A fatal assertion inside start() returns from start() alone, so the test has to stop itself
  // here; going on would use an application that may not exist. The other fixture tests repeat the
  // check for the same reason.
  ASSERT_FALSE(HasFatalFailure());
  for (const char* name : {"window_Hide", "window_fly", "ping"})
    EXPECT_EQ(on(name, kMain),
              std::unexpected(Json(std::string("Command ") + name + " not found")));
}

TEST_F(WindowsTest, PositionsAreReadInBothFormsAndTheWindowIsReadFirst) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(kMain);
  const std::string prefix = "invalid args `pos` for command `window_position`: ";
  const std::string names = ", expected one of `left-half`, `right-half`, `center`";
  // A position is a bare name or a map with one key whose value is null. Letter case counts, so
  // Center is refused though center is known. A map with no key and one with two get the same
  // reason.
  const std::vector<std::pair<Json, std::string>> refused = {
      {"Center", "unknown variant `Center`" + names},
      {"top", "unknown variant `top`" + names},
      {{{"center", 1}}, "invalid type: integer `1`, expected unit variant"},
      {Json::object(), "invalid value: map, expected map with a single key"},
      {{{"center", nullptr}, {"left-half", nullptr}},
       "invalid value: map, expected map with a single key"},
      {2, "invalid type: integer `2`, expected string or map"},
  };
  for (const auto& [pos, reason] : refused)
    EXPECT_EQ(on("window_position", kMain, {{"pos", pos}}), std::unexpected(Json(prefix + reason)))
        << pos;
  EXPECT_EQ(on("window_position", kMain, {{"pos", {{"center", nullptr}}}}), Json(nullptr));
  // Both arguments are bad here and the answer speaks of window alone, because it is decoded
  // before pos. invoke() is used since on() would put a well-formed window in.
  EXPECT_EQ(invoke("window_position", {{"window", "main"}, {"pos", "top"}}),
            std::unexpected(Json("invalid args `window` for command `window_position`: invalid "
                                 "type: string \"main\", expected adjacently tagged enum "
                                 "QuarvelWindow")));
}

// The monitor and the outer size go in as physical pixels and the place comes out in logical ones.
// Across, left_half puts the window's right edge on the monitor's centre line and right_half puts
// its left edge there.
TEST(KnownPositionPlace, CentresVerticallyAndKeepsTheFarEdgesOnTheMonitor) {
  using P = shell::LogicalPosition;
  const shell::Monitor primary{"m", {0, 0}, {1920, 1080}, 1.0};
  const shell::Monitor scaled{"m", {0, 0}, {1920, 1080}, 2.0};
  const shell::Monitor right{"m", {1920, 0}, {1920, 1080}, 1.0};
  struct Case {
    KnownPosition pos;
    shell::Monitor monitor;
    shell::PhysicalSize outer;
    double scale;
    P expected;
  };
  // For 800x600 the centre line is at 960: left_half gives 960 - 800 = 160, center gives (1920 -
  // 800) / 2 = 560, and y is (1080 - 600) / 2 = 240. At 1200 wide, left_half would start at -240
  // and is held at 0, and right_half would end at 2160 and is pulled back to 1920 - 1200 = 720. At
  // scale 2 the monitor is 960x540 and the window 800x600, so x is 80 and y is 540 - 600 = -60,
  // not the centred -30.
  const std::vector<Case> cases = {
      {KnownPosition::left_half, primary, {800, 600}, 1, {160, 240}},
      {KnownPosition::right_half, primary, {800, 600}, 1, {960, 240}},
      {KnownPosition::center, primary, {800, 600}, 1, {560, 240}},
      {KnownPosition::left_half, primary, {1200, 600}, 1, {0, 240}},
      {KnownPosition::right_half, primary, {1200, 600}, 1, {720, 240}},
      {KnownPosition::center, primary, {1200, 600}, 1, {360, 240}},
      // Taller than the monitor: the bottom edges line up.
      {KnownPosition::center, scaled, {1600, 1200}, 2, {80, -60}},
      // A second monitor: placed on it.
      {KnownPosition::center, right, {800, 600}, 1, {1920 + 560, 240}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(known_position_place(c.pos, c.monitor, c.outer, c.scale), c.expected)
        << static_cast<int>(c.pos) << " " << c.outer.width << " on " << c.monitor.position.x;
}

TEST_F(WindowsTest, WindowPositionMovesTheWindowInPhysicalPixels) {
  shell::headless::Options options;
  options.monitors = {{"m", {0, 0}, {1920, 1080}, 2.0}};
  start(options);
  ASSERT_FALSE(HasFatalFailure());
  show(kMain);
  // Resized after show() has given the window its own size, so the command has to work from the
  // present size and not from the default one.
  driver().user_resize("main", {1600, 1200});
  ASSERT_EQ(on("window_position", kMain, {{"pos", "center"}}), Json(nullptr));
  // The logical place is (80, -60), as in the scaled case above, and the scale of 2 turns it into
  // (160, -120). Handing the logical numbers on unscaled would fail here, while at scale 1 the
  // mistake would not show.
  EXPECT_EQ(driver().window("main")->state.outer_position, (shell::PhysicalPosition{160, -120}));
  EXPECT_EQ(driver().window("main")->state.inner_size, (shell::PhysicalSize{1600, 1200}));
}

TEST_F(WindowsTest, CommandsOnAWindowThatDoesNotExistDoNothing) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The indicator was not shown, so these commands find no window under its label. That is no
  // error for them: they answer null, as they do after success, and a caller cannot tell the two
  // apart. The empty entries hold a null Json, which on() replaces with an object before it adds
  // the window.
  const std::vector<std::pair<std::string, Json>> acting = {
      {"window_hide", {}},
      {"window_destroy", {}},
      {"window_position", {{"pos", "center"}}},
      {"window_resize_default", {}},
      {"window_set_floating", {{"v", true}}},
      {"window_navigate", {{"path", "/x"}}},
      {"window_emit_navigate", {{"path", "/x"}}},
      {"window_minimize", {}},
      {"window_maximize", {}},
      {"window_unmaximize", {}},
      {"window_close", {}},
      {"window_traffic_light_center_y", {}},
      {"window_restore_state", {}},
      {"window_set_dock_visibility", {{"visible", false}}},
  };
  for (const auto& [command, more] : acting)
    EXPECT_EQ(on(command, kIndicator, more), Json(nullptr)) << command;
  // These three answer a boolean, so a missing window reads as false.
  EXPECT_EQ(on("window_is_visible", kIndicator), Json(false));
  EXPECT_EQ(on("window_is_maximized", kIndicator), Json(false));
  EXPECT_EQ(on("window_get_floating", kIndicator), Json(false));
  // The probe page is still the one window, so none of the commands created the indicator on the
  // way.
  EXPECT_EQ(driver().window_labels(), std::vector<std::string>{"probe"});
}

TEST_F(WindowsTest, SecondArgumentsAreDecodedStrictly) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(kMain);
  // Builds the expected refusal. The key is the argument at fault, which can be the second one
  // even though the window was given correctly.
  auto bad = [](const char* key, const char* command, const std::string& reason) {
    return std::unexpected(
        Json(std::string("invalid args `") + key + "` for command `" + command + "`: " + reason));
  };
  EXPECT_EQ(on("window_set_floating", kMain, {{"v", "yes"}}),
            bad("v", "window_set_floating", "invalid type: string \"yes\", expected a boolean"));
  EXPECT_EQ(on("window_set_dock_visibility", kMain),
            bad("visible", "window_set_dock_visibility",
                "command window_set_dock_visibility missing required key visible"));
  EXPECT_EQ(on("window_navigate", kMain, {{"path", 3}}),
            bad("path", "window_navigate", "invalid type: integer `3`, expected a string"));
  EXPECT_EQ(on("window_show", kMain, {{"query", false}}),
            bad("query", "window_show", "invalid type: boolean `false`, expected a string"));
  // Null counts as no query, so it is accepted where false is refused.
  EXPECT_EQ(on("window_show", kMain, {{"query", nullptr}}), Json(nullptr));
  // A bytes payload has no keys to look in, so the argument that is asked for first, window, is
  // the one reported.
  EXPECT_EQ(
      driver().invoke_wait("probe", "plugin:windows|window_hide", shell::Payload::bytes({1, 2})),
      bad("window", "window_hide",
          "command window_hide expected a value for key window but the IPC call used a "
          "bytes payload"));
}

TEST_F(WindowsTest, TheFloatingFlagFollowsSetFloatingAndIsForgottenWithTheWindow) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // With no window to act on, the command succeeds but leaves the flag alone; a flag recorded now
  // could be taken for that of a window created later.
  EXPECT_EQ(on("window_set_floating", kMain, {{"v", true}}), Json(nullptr));
  EXPECT_EQ(on("window_get_floating", kMain), Json(false)) << "no window, nothing recorded";
  show(kMain);
  EXPECT_EQ(on("window_set_floating", kMain, {{"v", true}}), Json(nullptr));
  EXPECT_EQ(on("window_get_floating", kMain), Json(true));
  EXPECT_TRUE(driver().window("main")->state.always_on_top);
  // The flag is recorded once the backend has accepted the change. A refused request therefore
  // leaves it at true, the last accepted value, and the backend's own text becomes the command's
  // error.
  driver().fail_requests("always_on_top", "refused");
  EXPECT_EQ(on("window_set_floating", kMain, {{"v", false}}), std::unexpected(Json("refused")));
  EXPECT_EQ(on("window_get_floating", kMain), Json(true));
  driver().fail_requests("always_on_top", std::nullopt);
  // Destroying the window drops its flag. The window that show() creates next under the same label
  // starts at false and does not inherit the true recorded above.
  EXPECT_EQ(on("window_destroy", kMain), Json(nullptr));
  driver().pump();
  show(kMain);
  EXPECT_EQ(on("window_get_floating", kMain), Json(false));
}

// The steps share two windows and build on one another, so their order matters: the close checks
// come late because closing destroys the indicator that the resize check needs.
TEST_F(WindowsTest, ActingCommandsReachTheWindow) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(kMain);
  show(kIndicator);

  // The sense turns round between argument and window state: visible false sets skip_taskbar to
  // true. The window itself stays on screen.
  EXPECT_EQ(on("window_set_dock_visibility", kMain, {{"visible", false}}), Json(nullptr));
  EXPECT_TRUE(driver().window("main")->state.skip_taskbar);
  EXPECT_TRUE(driver().window("main")->state.visible);
  EXPECT_EQ(on("window_set_dock_visibility", kMain, {{"visible", true}}), Json(nullptr));
  EXPECT_FALSE(driver().window("main")->state.skip_taskbar);

  EXPECT_EQ(on("window_maximize", kMain), Json(nullptr));
  EXPECT_EQ(on("window_is_maximized", kMain), Json(true));
  EXPECT_EQ(on("window_unmaximize", kMain), Json(nullptr));
  EXPECT_EQ(on("window_is_maximized", kMain), Json(false));
  EXPECT_EQ(on("window_minimize", kMain), Json(nullptr));
  EXPECT_EQ(on("window_is_visible", kMain), Json(true)) << "a minimized window is visible";

  // The size is first moved away from 280x34. The indicator is created at that size, so without
  // this step the check would pass even if the command did nothing.
  driver().user_resize("indicator", {500, 90});
  EXPECT_EQ(on("window_resize_default", kIndicator), Json(nullptr));
  EXPECT_EQ(driver().window("indicator")->state.inner_size, (shell::PhysicalSize{280, 34}));
  // Null is one of the two answers this command is described with; the other is a number.
  EXPECT_EQ(on("window_traffic_light_center_y", kMain), Json(nullptr));

  // Close hides the main window and destroys the indicator; show brings the same main back.
  EXPECT_EQ(on("window_close", kMain), Json(nullptr));
  EXPECT_EQ(on("window_is_visible", kMain), Json(false));
  EXPECT_EQ(on("window_close", kIndicator), Json(nullptr));
  EXPECT_FALSE(driver().window("indicator").has_value());
  // The indicator is gone by now, so this is the case without a window, which still succeeds.
  EXPECT_EQ(on("window_hide", kIndicator), Json(nullptr));
  EXPECT_EQ(on("window_show", kMain), Json(nullptr));
  EXPECT_EQ(on("window_is_visible", kMain), Json(true));
  EXPECT_EQ(on("window_hide", kMain), Json(nullptr));
  EXPECT_FALSE(driver().window("main")->state.visible);
  // The record does not mirror visibility: after window_hide, shown stays true while the window's
  // own visible state is false. Code that needs the present state has to ask the window.
  EXPECT_TRUE(handle().state<State>().entry(kMain)->shown) << "hide keeps the record";
}

TEST(NavigationAddress, SetsPathAndQueryOfTheCurrentAddress) {
  const std::string base = "http://quarvel.localhost/main?x=1#top";
  // Path and query are replaced together and the fragment of the base stays. The first question
  // mark splits path from query, so later ones belong to the query, and a lone one at the end is
  // kept as an empty query. Dot segments are resolved and a missing leading slash is supplied. A #
  // becomes %23, so the given text cannot start a fragment of its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/settings?tab=general", "http://quarvel.localhost/settings?tab=general#top"},
      {"/settings", "http://quarvel.localhost/settings#top"},
      {"settings", "http://quarvel.localhost/settings#top"},
      {"/a?b?c", "http://quarvel.localhost/a?b?c#top"},
      {"/a?", "http://quarvel.localhost/a?#top"},
      {"/a/../b/./c", "http://quarvel.localhost/b/c#top"},
      {"/a b#c", "http://quarvel.localhost/a%20b%23c#top"},
      {"/q?a b#c\"", "http://quarvel.localhost/q?a%20b%23c%22#top"},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(navigation_address(base, path), expected) << path;
  // The desktop backend's own scheme keeps its host and takes the path from the root as well.
  EXPECT_EQ(navigation_address("quarvel-app://localhost/main", "settings?tab=1"),
            "quarvel-app://localhost/settings?tab=1");
  // A base that cannot be parsed gives no value, so a caller has to check before using the result.
  EXPECT_FALSE(navigation_address("not a url", "/x").has_value());
}

TEST_F(WindowsTest, NavigateLoadsAndEmitNavigateTellsOnlyThatWindow) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(kMain, "x=1");
  show(kIndicator);
  EXPECT_EQ(on("window_navigate", kMain, {{"path", "/settings?tab=general"}}), Json(nullptr));
  EXPECT_EQ(driver().window("main")->url, "http://quarvel.localhost/settings?tab=general");

  // Events from creating and loading the windows are dropped, so the counts below cover the one
  // command.
  for (const char* label : {"main", "indicator", "probe"}) driver().clear_received(label);
  EXPECT_EQ(on("window_emit_navigate", kMain, {{"path", "/x?y"}}), Json(nullptr));
  driver().pump();
  auto got = driver().received("main");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "plugin:windows:navigate");
  // The page receives the path as it was given, without the joining and escaping that
  // window_navigate applies.
  EXPECT_EQ(got[0].payload, Json::parse(R"({"path":"/x?y"})"));
  EXPECT_THAT(driver().received("indicator"), IsEmpty());
  EXPECT_THAT(driver().received("probe"), IsEmpty());
}

// ------------------------------------------------------------------------ window-state file

TEST_F(WindowsTest, RestoreWithoutAFileOnlySaysSo) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(kMain);
  // 800x600 is below the main window's minimum of 1000x700, so the guard would change it visibly
  // if it ran. The driver's resize is not held to that minimum.
  driver().user_resize("main", {800, 600});
  messages();
  EXPECT_EQ(on("window_restore_state", kMain), Json(nullptr));
  EXPECT_THAT(messages(), ElementsAre("Resolved the window state file metadata: "
                                      "file_name=Some(\".window-state.json\"), exists=false",
                                      "Window state file not found; skipping restore"));
  EXPECT_EQ(driver().window("main")->state.inner_size, (shell::PhysicalSize{800, 600}))
      << "the guard is not applied";
}

TEST_F(WindowsTest, SaveWritesEveryTrackedWindowKeepingMaximizedOnes) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(kMain);
  driver().user_resize("main", {1300, 900});
  driver().user_move("main", {40, 30});
  messages();
  // The window argument is required but does not limit what is written: the indicator does not
  // exist here, and the other windows are saved all the same.
  EXPECT_EQ(on("window_save_state", kIndicator), Json(nullptr)) << "any window saves all";
  EXPECT_THAT(messages(), ElementsAre("Saved the window state"));
  auto saved = shell::window_state::parse(read_file(state_file()));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->size(), 2u);  // main and the probe
  EXPECT_EQ(saved->at("main").width, 1300u);
  EXPECT_EQ(saved->at("main").x, 40);

  // The entry keeps the 1300x900 at (40, 30) from before and is marked as maximized. Storing the
  // maximized geometry would lose the size to go back to after a restart.
  ASSERT_TRUE(handle().get_window("main")->maximize());
  driver().pump();
  EXPECT_EQ(on("window_save_state", kMain), Json(nullptr));
  const std::string text = read_file(state_file());
  saved = shell::window_state::parse(text);
  EXPECT_EQ(saved->at("main").width, 1300u);
  EXPECT_EQ(saved->at("main").height, 900u);
  EXPECT_EQ(saved->at("main").x, 40);
  EXPECT_EQ(saved->at("main").y, 30);
  // Two-space indentation and the members in their order.
  EXPECT_NE(text.find("  \"main\": {\n    \"width\": 1300,\n    \"height\": 900,\n    \"x\": 40,\n"
                      "    \"y\": 30,\n    \"prev_x\": "),
            std::string::npos)
      << text;
  // Decorated is false because the main window is created with its decorations off.
  EXPECT_NE(text.find("\"maximized\": true,\n    \"visible\": true,\n    \"decorated\": false,\n"
                      "    \"fullscreen\": false\n  }"),
            std::string::npos)
      << text;
}

TEST_F(WindowsTest, AnUnwritableFolderFailsTheSaveWithItsReason) {
  // The folder's place is taken by a regular file: even root cannot create the folder.
  const auto folder = shell::PathResolver(test_.context->config().identifier).app_config_dir();
  ASSERT_TRUE(folder) << folder.error();
  std::filesystem::create_directories(folder->parent_path());
  // The temporary stream closes at the end of this statement, so the file is in place when the
  // application starts.
  std::ofstream(*folder) << "not a folder";
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(kMain);
  messages();
  auto answer = on("window_save_state", kMain);
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error().get<std::string>(), ::testing::HasSubstr("cannot create the folder"));
  auto lines = messages();
  ASSERT_EQ(lines.size(), 1u);
  // The log writes a backslash (Windows' separator) doubled, as it writes every one.
  EXPECT_EQ(lines[0], "Failed to save the window state: " +
                          common::escape_control(answer.error().get<std::string>()));
  // A close request still hides the window.
  driver().request_close("main");
  EXPECT_FALSE(driver().window("main")->state.visible);
}

TEST_F(WindowsTest, TheStateSurvivesARestart) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(kMain);
  driver().user_resize("main", {1300, 900});
  driver().user_move("main", {40, 30});
  // No save command is sent; the file comes from ending the application.
  quit();
  ASSERT_TRUE(std::filesystem::exists(state_file()));

  // The saved size comes back at creation; show_window then centres the window.
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(kMain);
  auto main = driver().window("main");
  EXPECT_EQ(main->state.inner_size, (shell::PhysicalSize{1300, 900}));
  // Centring wins over the saved (40, 30): on a 1920x1080 monitor x is (1920 - 1300) / 2 = 310 and
  // y is (1080 - 900) / 2 = 90.
  EXPECT_EQ(main->state.outer_position, (shell::PhysicalPosition{310, 90}));
  messages();
  EXPECT_EQ(on("window_restore_state", kMain), Json(nullptr));
  EXPECT_THAT(messages(), ElementsAre("Resolved the window state file metadata: "
                                      "file_name=Some(\".window-state.json\"), exists=true",
                                      "Restored the window state"));
  // Restoring the indicator, never shown, logs only the metadata line.
  EXPECT_EQ(on("window_restore_state", kIndicator), Json(nullptr));
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(WindowsTest, ASmallSavedWindowIsGrownByTheGuard) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(kMain);
  // The driver may go below the minimum, which gives the save a size that the guard has to raise
  // once the restore is done.
  driver().user_resize("main", {800, 600});
  ASSERT_EQ(on("window_save_state", kMain), Json(nullptr));
  messages();
  EXPECT_EQ(on("window_restore_state", kMain), Json(nullptr));
  EXPECT_EQ(driver().window("main")->state.inner_size, (shell::PhysicalSize{1000, 700}));
  // The last line alone is compared, because the restore logs lines of its own before the guard's.
  EXPECT_THAT(messages().back(),
              "Clamped Main inner size from (800, 600) to (1000, 700) logical px");
}

TEST(WindowStateFile, ReadsWhatItWritesAndSkipsBrokenEntries) {
  shell::window_state::Cache cache;
  // The negative x stands for a window partly left of the origin; it has to come back with its
  // sign.
  cache["main"] = {1200, 800, -5, 7, 1, 2, true, false, true, false};
  cache["indicator"] = {280, 34, 820, 996, 0, 0, false, true, false, false};
  auto back = shell::window_state::parse(shell::window_state::serialize(cache));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, cache);

  // A broken entry costs only itself: main lacks members and other is not an object, so both are
  // left out while the complete indicator is kept.
  auto partial = shell::window_state::parse(
      R"({"main": {"width": 1}, "other": 5, "indicator": {"width": 280, "height": 34, "x": 1,
          "y": 2, "prev_x": 0, "prev_y": 0, "maximized": false, "visible": false,
          "decorated": false, "fullscreen": false}})");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->size(), 1u);
  EXPECT_TRUE(partial->contains("indicator"));
  // When the top level is not an object, or the text is not valid JSON, no entry can be picked out
  // and the whole parse fails.
  EXPECT_FALSE(shell::window_state::parse("[1]").has_value());
  EXPECT_FALSE(shell::window_state::parse("{").has_value());
}

}  // namespace
}  // namespace quarvel::windows::testing
