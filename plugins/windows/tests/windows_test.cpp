// Identities, showing and creating windows, minimum sizes, visibility records and window events.

#include <gmock/gmock.h>

#include <string_view>

#include "plugins/windows/tests/windows_fixture.h"
#include "shell/args.h"
#include "shell/event_registry.h"

namespace quarvel::windows::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Follows the two windows from their names to their end: decoding a window argument, the typed
// description of the commands, creating and showing, the minimum size, and what resize, close and
// destroy events do. The fixture tests act through show(), a command, a window handle or the
// driver in the user's place. They then read the driver's window state and request list, the
// plugin's State record and the logged lines. The request list keeps its order, so it also checks
// the sequence of steps. Lines, requests and events gather until taken or cleared, so tests empty
// them before the step they measure.
const std::string kBadWindow = "invalid args `window` for command `window_hide`: ";

TEST(WindowIdentity, JsonFormsAndLabels) {
  // A window is an object with a type, whatever the order of its keys, or an array of exactly the
  // type and its value. The value may be left out of the object or be null, and an unknown key
  // such as extra is ignored.
  const std::vector<std::pair<Json, QuarvelWindow>> accepted = {
      {{{"type", "main"}}, QuarvelWindow::Main},
      {{{"value", nullptr}, {"type", "main"}}, QuarvelWindow::Main},
      {{{"type", "indicator"}, {"extra", 1}}, QuarvelWindow::Indicator},
      {Json::array({"indicator", nullptr}), QuarvelWindow::Indicator},
  };
  for (const auto& [json, window] : accepted) EXPECT_EQ(window_from_json(json), window) << json;
  EXPECT_EQ(to_json(QuarvelWindow::Indicator), Json::parse(R"({"type":"indicator"})"));
  EXPECT_EQ(parse_window_label("indicator"), QuarvelWindow::Indicator);
  // Labels are matched whole and with their letter case, so Main and the empty label are refused
  // just like the label of a foreign window.
  for (const char* label : {"Main", "prismark-module-notes", ""})
    EXPECT_EQ(parse_window_label(label), std::unexpected(std::string("VariantNotFound")));
  // to_string() gives the bare message, while debug() puts the kind of error around it.
  EXPECT_EQ(WindowsPluginError::monitor_not_found().to_string(), "monitor not found");
  EXPECT_EQ(WindowsPluginError::from_shell("boom").debug(), "ShellError(boom)");
}

// The description agrees with what runs: every described command is one the handler takes and
// asks for its window under the key "window" first (also the one described as "_window"), the
// events go out in the plugin form once set up, and the described enumerations are the names
// the readers accept.
TEST_F(WindowsTest, DescribesItsEventsCommandsAndTypes) {
  // The description is made without an application, so it can be read before start(). The wire
  // names checked below need the running one.
  const auto registry = windows_typed_registry();
  EXPECT_EQ(registry.plugin, "windows");
  start();
  ASSERT_FALSE(HasFatalFailure());

  const std::vector<std::pair<std::string, std::string>> events = {
      {"navigate", "Navigate"},
      {"window-destroyed", "WindowDestroyed"},
      {"main-window-state", "MainWindowState"},
      {"window-state-changed", "WindowStateChanged"},
  };
  // Fatal, because the loop below indexes both lists with one counter and would run past the end
  // of a shorter registry.
  ASSERT_EQ(registry.events.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(registry.events[i].name, events[i].first);
    EXPECT_EQ(registry.events[i].payload_type, events[i].second);
    EXPECT_EQ(shell::EventRegistry::of(handle()).wire_name("windows", events[i].first),
              "plugin:windows:" + events[i].first);
  }

  // Arguments after the window, as "name:type", with "?" for an optional one.
  struct Row {
    const char* name;
    std::vector<std::string> more;
    const char* result;
  };
  // The rows stand in the registry's own order, since both lists are walked with one index.
  // Adding, removing or moving a described command means changing this table at the same place. An
  // entry such as "query:string | null?" reads as the name query, the type string | null and a
  // mark that it may be left out.
  const std::vector<Row> rows = {
      {"window_show", {"query:string | null?"}, "null"},
      {"window_hide", {}, "null"},
      {"window_destroy", {}, "null"},
      {"window_position", {"pos:KnownPosition"}, "null"},
      {"window_resize_default", {}, "null"},
      {"window_get_floating", {}, "boolean"},
      {"window_set_floating", {"v:boolean"}, "null"},
      {"window_navigate", {"path:string"}, "null"},
      {"window_emit_navigate", {"path:string"}, "null"},
      {"window_is_visible", {}, "boolean"},
      {"window_minimize", {}, "null"},
      {"window_maximize", {}, "null"},
      {"window_unmaximize", {}, "null"},
      {"window_close", {}, "null"},
      {"window_is_maximized", {}, "boolean"},
      {"window_traffic_light_center_y", {}, "f64 | null"},
      {"window_restore_state", {}, "null"},
      {"window_save_state", {}, "null"},
      {"window_set_dock_visibility", {"visible:boolean"}, "null"},
  };
  ASSERT_EQ(registry.commands.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& c = registry.commands[i];
    EXPECT_EQ(c.name, rows[i].name);
    // Has to be fatal: the next checks read the first argument without looking again.
    ASSERT_FALSE(c.arguments.empty()) << c.name;
    const bool dock = c.name == "window_set_dock_visibility";
    EXPECT_EQ(c.arguments[0].name, dock ? "_window" : "window") << c.name;
    EXPECT_EQ(c.arguments[0].type, "QuarvelWindow") << c.name;
    std::vector<std::string> more;
    for (std::size_t a = 1; a < c.arguments.size(); ++a)
      more.push_back(c.arguments[a].name + ":" + c.arguments[a].type +
                     (c.arguments[a].optional ? "?" : ""));
    EXPECT_EQ(more, rows[i].more) << c.name;
    EXPECT_EQ(c.result_type, rows[i].result) << c.name;
    EXPECT_EQ(c.error_type, "string") << c.name;
    EXPECT_TRUE(c.is_async) << c.name;
    // A call without arguments checks two things at once. A name the handler does not know would
    // be answered with "not found", and the key reported as missing is the one the handler asks
    // for first.
    EXPECT_EQ(invoke(c.name, Json::object()),
              std::unexpected(Json(shell::args::invalid_args_text(
                  "window", c.name, shell::args::missing_key_text(c.name, "window")))));
    if (dock) {
      // Sending the window under its described name does not help: the handler still looks for the
      // key window and reports that one as missing.
      EXPECT_EQ(invoke(c.name, {{"_window", {{"type", "main"}}}, {"visible", true}}),
                std::unexpected(Json(shell::args::invalid_args_text(
                    "window", c.name, shell::args::missing_key_text(c.name, "window")))));
    }
  }

  std::vector<std::string> types;
  types.reserve(registry.types.size());
  for (const auto& t : registry.types) types.push_back(t.name);
  // The order counts here, because the checks below pick the types by index.
  EXPECT_THAT(types, ElementsAre("QuarvelWindow", "KnownPosition", "WindowStateChanged",
                                 "WindowDestroyed", "Navigate", "MainWindowState"));
  const auto& window = registry.types[0];
  EXPECT_EQ(window.kind, shell::TypedType::Kind::tagged_enum);
  EXPECT_EQ(window.tag, "type");
  EXPECT_EQ(window.content, "value");
  ASSERT_EQ(window.fields.size(), 2u);
  // Each described name is read back into a value and compared with its index. This holds only
  // while the enumerators count up from 0 in the described order: main is 0 and indicator is 1.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(window_from_json({{"type", window.fields[i].name}}), static_cast<QuarvelWindow>(i));
  const auto& position = registry.types[1];
  EXPECT_EQ(position.kind, shell::TypedType::Kind::enumeration);
  ASSERT_EQ(position.fields.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(known_position_from_json(Json(position.fields[i].name)),
              static_cast<KnownPosition>(i));
  // The payloads' fields, as the events carry them.
  auto fields = [&](std::size_t t) {
    std::vector<std::string> out;
    for (const auto& f : registry.types[t].fields) out.push_back(f.name + ":" + f.type);
    return out;
  };
  // The indexes follow the order checked above: 2 is WindowStateChanged, 3 is WindowDestroyed, 4
  // is Navigate and 5 is MainWindowState.
  EXPECT_THAT(fields(2), ElementsAre("window:QuarvelWindow", "is_maximized:boolean",
                                     "is_fullscreen:boolean", "is_minimized:boolean"));
  EXPECT_THAT(fields(3), ElementsAre("window:QuarvelWindow"));
  EXPECT_THAT(fields(4), ElementsAre("path:string"));
  EXPECT_THAT(fields(5),
              ElementsAre("left_sidebar_expanded:boolean", "right_panel_expanded:boolean"));
}

TEST_F(WindowsTest, RefusedWindowArgumentsNameTheReader) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The object form is refused for letter case, for a value other than null and for a missing
  // type. The array form needs exactly two elements, and the reason for one element ends
  // differently from the reason for three. A bare name is refused here, although a position may be
  // given as one.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"type", "Main"}}, "unknown variant `Main`, expected `main` or `indicator`"},
      {{{"type", "main"}, {"value", 1}}, "invalid type: integer `1`, expected unit variant"},
      {"main", "invalid type: string \"main\", expected adjacently tagged enum QuarvelWindow"},
      {Json::object(), "missing field `type`"},
      {Json::array({"indicator"}),
       "invalid length 1, expected adjacently tagged enum QuarvelWindow"},
      {Json::array({"indicator", nullptr, nullptr}),
       "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& [window, reason] : refused)
    EXPECT_EQ(invoke("window_hide", {{"window", window}}),
              std::unexpected(Json(kBadWindow + reason)))
        << window;
  EXPECT_EQ(invoke("window_hide", Json::object()),
            std::unexpected(Json(kBadWindow + "command window_hide missing required key window")));
  EXPECT_EQ(driver().window_labels(), std::vector<std::string>{"probe"});
}

TEST_F(WindowsTest, FirstShowCreatesTheMainWindowAndFinishesItInOrder) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(QuarvelWindow::Main, "tab=about");
  auto main = driver().window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->url, "http://quarvel.localhost/main?tab=about");
  EXPECT_EQ(main->state.title, "Tessivar");
  EXPECT_EQ(main->state.inner_size, (shell::PhysicalSize{1200, 800}));
  EXPECT_EQ(main->state.min_inner_size, (shell::PhysicalSize{1000, 700}));
  EXPECT_TRUE(main->state.visible);
  EXPECT_TRUE(main->state.focused);
  EXPECT_FALSE(main->state.decorations);
  EXPECT_FALSE(main->state.always_on_top);
  EXPECT_FALSE(main->state.skip_taskbar);
  // Decorations, shadow and place are settled before the window is shown, so it does not change in
  // front of the user. The place is the centre of a 1920x1080 monitor: (1920 - 1200) / 2 = 360 and
  // (1080 - 800) / 2 = 140.
  EXPECT_THAT(driver().requests("main"),
              ElementsAre("create http://quarvel.localhost/main?tab=about", "decorations off",
                          "shadow on", "outer_position 360,140", "focus", "show"));

  // Later shows bring the same page forward, whatever their query.
  driver().clear_requests("main");
  // The query takes effect at creation alone. Showing an existing window loads nothing, so the
  // page keeps what it holds and tab=other is dropped.
  show(QuarvelWindow::Main, "tab=other");
  EXPECT_EQ(driver().window("main")->url, "http://quarvel.localhost/main?tab=about");
  EXPECT_THAT(driver().requests("main"), ElementsAre("focus", "show"));
}

TEST_F(WindowsTest, AnEmptyQueryStillAddsTheQuestionMark) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // An empty query counts as given, so the mark is added with nothing after it.
  show(QuarvelWindow::Main, "");
  EXPECT_EQ(driver().window("main")->url, "http://quarvel.localhost/main?");
}

TEST_F(WindowsTest, AMinimizedMainWindowIsRestoredBeforeItIsFocusedAndShown) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(QuarvelWindow::Main);
  ASSERT_TRUE(handle().get_window("main")->minimize());
  // Cleared after minimizing, so the list begins with the second show. Compared with a show of a
  // window that is not minimized, the one extra request is unminimize, and it comes first.
  driver().clear_requests("main");
  show(QuarvelWindow::Main);
  EXPECT_THAT(driver().requests("main"), ElementsAre("unminimize", "focus", "show"));
}

TEST_F(WindowsTest, AFailedRequestEndsTheShowWithoutRecordingIt) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Focus is asked for after the window is created and before it is shown, so this refusal falls
  // between the two.
  driver().fail_requests("focus", "the desktop refused the focus");
  // show_window() is called directly, because the fixture's show() would turn the expected error
  // into a failed test.
  auto shown = show_window(handle(), QuarvelWindow::Main);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().to_string(), "the desktop refused the focus");
  EXPECT_TRUE(driver().window("main").has_value()) << "a created window stays";
  // The record and its log line come after the requests have succeeded. A failed show therefore
  // leaves neither, even though the window now exists.
  EXPECT_FALSE(handle().state<State>().entry(QuarvelWindow::Main).has_value());
  EXPECT_THAT(messages(), IsEmpty());
}

// xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx in lower-case hexadecimal, y one of 8, 9, a and b. (Spelled
// out: gtest's regular expressions on Windows have no classes or counts.)
bool is_version_4_uuid(std::string_view id) {
  // Has to come first: the fixed positions read at the end need 36 characters.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 is the digit after the second hyphen, which stands at 13, and has to be 4 for the
  // version. Position 19 follows the third hyphen, at 18, and holds y.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST_F(WindowsTest, SessionIdsFollowTheMainWindowsShowings) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(QuarvelWindow::Main);
  show(QuarvelWindow::Main);  // already shown: no line, same id
  // Kept from the first showing, to be compared with the record after the window has been hidden
  // and shown again.
  auto first = handle().state<State>().entry(QuarvelWindow::Main);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(is_version_4_uuid(first->session_id)) << first->session_id;
  driver().request_close("main");
  driver().request_close("main");  // hidden already: hidden again, no second line
  show(QuarvelWindow::Main);
  auto second = handle().state<State>().entry(QuarvelWindow::Main);
  // A new id belongs to the change from hidden to shown and not to each call: the two shows at the
  // start shared one id, and the show after the close requests gets another.
  ASSERT_NE(second->session_id, first->session_id);
  const std::string line = "Updated the main window visibility state: event=";
  auto lines = messages();
  // The save lines go to the same log target, so they are removed wherever they stand and the
  // comparison covers the visibility lines alone.
  std::erase(lines, "Saved the window state");  // the close request's save
  // The hide line carries the id of the showing it ends, so a show and its hide can be paired by
  // that id.
  EXPECT_THAT(lines, ElementsAre(line + "show_main_window, session_id=" + first->session_id,
                                 line + "hide_main_window, session_id=" + first->session_id,
                                 line + "show_main_window, session_id=" + second->session_id));
}

TEST_F(WindowsTest, TheIndicatorIsMadeFloatingWithoutTaskbarButtonAndPlacedAtTheBottom) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(QuarvelWindow::Indicator, "x=1");
  auto indicator = driver().window("indicator");
  ASSERT_TRUE(indicator.has_value());
  EXPECT_EQ(indicator->url, "http://quarvel.localhost/indicator?x=1");
  EXPECT_TRUE(indicator->state.visible);
  EXPECT_FALSE(indicator->state.focused);
  // Size, limits and the floating state are set before show, which comes last. There is no focus
  // request, so the keyboard stays with the window that had it. On the 1920x1080 monitor x is
  // (1920 - 280) / 2 = 820, and y is 996, which leaves 1080 - 996 - 34 = 50 pixels below the
  // indicator.
  EXPECT_THAT(
      driver().requests("indicator"),
      ElementsAre("create http://quarvel.localhost/indicator?x=1", "resizable off",
                  "inner_size 280x34", "min_inner_size 280x34", "decorations off", "shadow off",
                  "always_on_top on", "skip_taskbar on", "outer_position 820,996", "show"));
  // Showing the indicator makes no record for the main window and logs no visibility line.
  EXPECT_FALSE(handle().state<State>().entry(QuarvelWindow::Main).has_value());
  EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(WindowsTest, TheIndicatorsPlaceDependsOnItsMonitor) {
  struct Case {
    shell::Monitor monitor;
    shell::PhysicalPosition expected;
  };
  // At scale 1.5 a 2880x1620 monitor is again 1920x1080 in logical pixels, so the place is (820,
  // 996) times 1.5, which is (1230, 1494). For the monitor that begins at x = 1920 the offset is
  // added: 1920 + 820 = 2740.
  const std::vector<Case> cases = {
      {{"m", {0, 0}, {1920, 1080}, 1.0}, {820, 996}},
      {{"m", {0, 0}, {2880, 1620}, 1.5}, {1230, 1494}},  // the same logical place
      // A monitor away from the desktop's origin holds the indicator on itself.
      {{"m", {1920, 0}, {1920, 1080}, 1.0}, {2740, 996}},
  };
  for (const auto& c : cases) {
    shell::headless::Options options;
    options.monitors = {c.monitor};
    // Each round builds a new application, because the monitors are handed over when it is
    // started.
    start(options);
    ASSERT_FALSE(HasFatalFailure());
    show(QuarvelWindow::Indicator);
    EXPECT_EQ(driver().window("indicator")->state.outer_position, c.expected)
        << c.monitor.position.x << " scale " << c.monitor.scale_factor;
  }
  shell::headless::Options none;
  // Without a monitor there is nothing to place the indicator on. The error comes after the window
  // is created and before it is shown, so a hidden window stays behind and a caller has to expect
  // it.
  none.monitors = {};
  start(none);
  ASSERT_FALSE(HasFatalFailure());
  auto shown = show_window(handle(), QuarvelWindow::Indicator);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().to_string(), "monitor not found");
  EXPECT_FALSE(driver().window("indicator")->state.visible);
}

TEST_F(WindowsTest, TheMinimumSizeGuardGrowsOnlyWhatIsTooSmall) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(QuarvelWindow::Main);
  // Drops the visibility line of the show, which goes to the same target as the clamp lines.
  messages();
  struct Case {
    shell::PhysicalSize before;
    shell::PhysicalSize after;
    std::string line;
  };
  // Width and height are raised separately: 1280x650 keeps its width and grows to 700 in height.
  // 1200x800 meets both minimums, so neither the size nor the log changes; the empty line stands
  // for that.
  const std::vector<Case> cases = {
      {{800, 600},
       {1000, 700},
       "Clamped Main inner size from (800, 600) to (1000, 700) logical px"},
      {{1280, 650},
       {1280, 700},
       "Clamped Main inner size from (1280, 650) to (1280, 700) logical px"},
      {{1200, 800}, {1200, 800}, ""},
  };
  auto main = *handle().get_window("main");
  for (const auto& c : cases) {
    driver().user_resize("main", c.before);
    ASSERT_TRUE(ensure_min_inner_size(main, QuarvelWindow::Main).has_value());
    EXPECT_EQ(driver().window("main")->state.inner_size, c.after);
    auto lines = messages();
    if (c.line.empty()) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      EXPECT_THAT(lines, ElementsAre(c.line));
    }
  }
  // This is below both minimums, yet while the window is minimized the guard leaves the size alone
  // and reports success.
  driver().user_resize("main", {300, 200});
  ASSERT_TRUE(main.minimize());
  ASSERT_TRUE(ensure_min_inner_size(main, QuarvelWindow::Main).has_value());
  EXPECT_EQ(driver().window("main")->state.inner_size, (shell::PhysicalSize{300, 200}));
}

TEST_F(WindowsTest, ResizingTheMainWindowAnnouncesItsState) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(QuarvelWindow::Main);
  show(QuarvelWindow::Indicator);
  // Counts deliveries under the short name. It has to stay at 0, because the event goes out in the
  // plugin form and a listener on the short name hears nothing.
  int bare = 0;
  handle().listen("window-state-changed", [&](const shell::Event&) { ++bare; });
  // Cleared once both windows are up, so events from creating them do not count.
  driver().clear_received("probe");
  // Both windows change size here but one event is expected, since resizing the indicator is not
  // announced. The payload has is_maximized as true, so it describes the window after the change.
  ASSERT_TRUE(handle().get_window("main")->maximize());
  driver().user_resize("indicator", {300, 40});
  driver().pump();
  auto received = driver().received("probe");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].name, "plugin:windows:window-state-changed");
  EXPECT_EQ(received[0].payload, Json::parse(R"({"window":{"type":"main"},"is_maximized":true,
                                               "is_fullscreen":false,"is_minimized":false})"));
  EXPECT_EQ(bare, 0);
}

TEST_F(WindowsTest, ClosingTheMainWindowSavesAndHidesIt) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(QuarvelWindow::Main);
  // Close requests are logged under the events target, apart from the visibility and save lines,
  // so that target is emptied and read separately.
  messages(kEventsTarget);
  driver().request_close("main");
  auto main = driver().window("main");
  ASSERT_TRUE(main.has_value()) << "the close was prevented";
  // The close is turned into a hide, so the page lives on. The state file is written at the same
  // time and does not wait for the application to end.
  EXPECT_FALSE(main->state.visible);
  EXPECT_TRUE(std::filesystem::exists(state_file()));
  EXPECT_THAT(messages(kEventsTarget), ElementsAre("Received a close request for the main window"));
  // When it cannot be hidden, the close goes ahead.
  show(QuarvelWindow::Main);
  // With hiding refused, preventing the close as well would leave a window the user cannot get rid
  // of.
  driver().fail_requests("hide", "no");
  driver().request_close("main");
  EXPECT_FALSE(driver().window("main").has_value());
}

TEST_F(WindowsTest, DestroyedWindowsAreForgottenAndAnnounced) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  show(QuarvelWindow::Main);
  show(QuarvelWindow::Indicator);
  // Gives the indicator a recorded flag, so there is something to forget when it goes.
  ASSERT_EQ(on("window_set_floating", QuarvelWindow::Indicator, {{"v", true}}), Json(nullptr));
  // Kept to check that the end of the indicator leaves the main window's session as it was.
  const auto shown = handle().state<State>().entry(QuarvelWindow::Main);
  messages();
  driver().clear_received("probe");

  // The indicator's close is not prevented, so the request destroys it. The announcement and the
  // clean-up of its record have both happened when the call returns, as no pump() follows.
  driver().request_close("indicator");
  EXPECT_FALSE(driver().window("indicator").has_value());
  auto received = driver().received("probe");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].name, "plugin:windows:window-destroyed");
  EXPECT_EQ(received[0].payload, Json::parse(R"({"window":{"type":"indicator"}})"));
  EXPECT_FALSE(handle().state<State>().entry(QuarvelWindow::Indicator).has_value());
  // The main window did not change: it stays recorded as shown, with its session.
  EXPECT_EQ(handle().state<State>().entry(QuarvelWindow::Main)->session_id, shown->session_id);
  EXPECT_TRUE(handle().state<State>().entry(QuarvelWindow::Main)->shown);
  EXPECT_THAT(messages(), IsEmpty());

  ASSERT_TRUE(handle().get_window("main")->destroy());
  // The main window's record outlives the window, with shown set to false, while the indicator's
  // entry was removed. A direct destroy logs no hide line, unlike a close request.
  EXPECT_FALSE(handle().state<State>().entry(QuarvelWindow::Main)->shown);
  EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(WindowsTest, OtherWindowsOnlyLogThatTheirLabelIsNotOurs) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  test_.open("prismark-module-notes");
  messages(kEventsTarget);
  // The plugin does not prevent the close of a window it does not know, so the window really goes,
  // and both events of that end reach the label check.
  driver().request_close("prismark-module-notes");
  EXPECT_FALSE(driver().window("prismark-module-notes").has_value());
  const std::string line = "Failed to parse the window label: VariantNotFound";
  EXPECT_THAT(messages(kEventsTarget), ElementsAre(line, line));  // close, then destroyed
  // A foreign label must not fall back to the main window, so no record appears for it.
  EXPECT_FALSE(handle().state<State>().entry(QuarvelWindow::Main).has_value());
}

}  // namespace
}  // namespace quarvel::windows::testing
