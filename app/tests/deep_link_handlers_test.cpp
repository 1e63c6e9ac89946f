/*
 * Runs the whole application core headless and checks what its handlers do with deep links, second
 * starts, window events, page loads, tray clicks, menu choices and plugin commands. A test injects
 * an event through the driver or calls a handler, pumps the loop, then looks at the main window,
 * the events its page received and the captured log. Records and received events pile up, so the
 * set-ups and many cases clear them first. The last test builds its own application on a backend
 * that refuses windows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tests/app_core_fixture.h"
#include "plugins/windows/src/windows.h"
#include "shell/plugins/deep_link.h"

namespace quarvel::app {
namespace {

using shell::Json;
using testing::AppCoreTest;
using testing::field_of;
using testing::messages_of;

// Keeps the order of arrival, so callers can check both how often an event came and in which
// sequence.
std::vector<Json> payloads_of(const std::vector<shell::Event>& events, std::string_view name) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e.name == name) out.push_back(e.payload);
  return out;
}

class DeepLinkTest : public AppCoreTest {
 protected:
  // Starts each test with the main window alive but hidden, so a visible window afterwards can
  // only be the work of the link under test.
  void SetUp() override {
    AppCoreTest::SetUp();
    build_and_start();
    // A fatal assertion inside build_and_start() leaves only that function. Without this check the
    // lines below would use an application or driver that was never made.
    if (HasFatalFailure()) return;
    // The user closes the main window: it is hidden, not destroyed.
    driver_->request_close("main");
    driver_->pump();
    ASSERT_TRUE(driver_->window("main").has_value());
    ASSERT_FALSE(main_visible());
    // Takes and drops the records of start-up and of the close, so tests count only their own.
    records();
  }
};

TEST_F(DeepLinkTest, PayloadsAreTakenWholeOrDropped) {
  struct Case {
    const char* name;
    Json payload;
    std::vector<std::string> urls;  // logged, in order; none: dropped
  };
  const std::vector<Case> cases = {
      {"one link", Json::array({"quarvel://open?x=1"}), {"quarvel://open?x=1"}},
      {"two links",
       Json::array({"quarvel://a", "quarvel://b/c"}),
       {"quarvel://a", "quarvel://b/c"}},
      {"empty array", Json::array(), {}},
      {"an invalid URL among valid ones", Json::array({"quarvel://a", "no scheme"}), {}},
      {"not a text", Json::array({"quarvel://a", 5}), {}},
      {"not an array", Json("quarvel://a"), {}},
      {"text with white space around the array", Json(" \t[\"quarvel://a\"]\r\n"), {"quarvel://a"}},
      {"text with something after the array", Json("[\"quarvel://a\"] x"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emitting the plugin's event takes the route of a real link: the listener installed at set-up
    // parses the payload and calls handle_deep_link once per URL.
    ASSERT_TRUE(handle().emit(shell::deep_link::kEvent, c.payload).has_value());
    driver_->pump();
    std::vector<std::string> logged;
    for (const auto& r : records()) {
      // A dropped payload must leave no record under this target, so any other message here fails
      // the case.
      ASSERT_EQ(r.message, "Deep link received");
      logged.push_back(*field_of(r, "url"));
    }
    EXPECT_EQ(logged, c.urls);
    EXPECT_EQ(main_visible(), !c.urls.empty());
    // Hides the window again, or the next case would find it visible even if its payload was
    // dropped.
    if (main_visible()) {
      ASSERT_TRUE(driver_->window("main").has_value());
      ASSERT_TRUE(handle().get_window("main")->hide().has_value());
    }
  }
}

TEST_F(DeepLinkTest, ADeepLinkCreatesTheMainWindowWhenItIsGone) {
  // Destroyed outright, because a close request would merely hide the main window and leave
  // nothing to create.
  ASSERT_TRUE(handle().get_window("main")->destroy().has_value());
  driver_->pump();
  ASSERT_FALSE(driver_->window("main").has_value());
  handle_deep_link(handle(), *common::parse_url("quarvel://open"));
  driver_->pump();
  EXPECT_TRUE(main_visible());
}

// The link is handled before the redirect is recorded, hence the order of the two messages. `argc`
// counts the program path too: the path and one link make 2.
TEST_F(DeepLinkTest, ASecondStartHandsItsLinkOverAndShowsTheMainWindow) {
  on_secondary_instance(handle(), {"/opt/quarvel", "quarvel://open?x=1"}, "/elsewhere");
  driver_->pump();
  auto logged = records();
  ASSERT_EQ(messages_of(logged),
            (std::vector<std::string>{"Deep link received",
                                      "Secondary instance redirected to the primary instance"}));
  EXPECT_EQ(field_of(logged[0], "url"), "quarvel://open?x=1");
  EXPECT_EQ(field_of(logged[1], "argc"), "2");
  EXPECT_TRUE(main_visible());
}

// The first argument is the program path and is not tried as a link, so a plain start logs the
// redirect alone, with an `argc` of 1.
TEST_F(DeepLinkTest, ASecondStartWithoutArgumentsOnlyShowsTheMainWindow) {
  on_secondary_instance(handle(), {"/opt/quarvel"}, "/");
  driver_->pump();
  auto logged = records();
  ASSERT_EQ(messages_of(logged),
            (std::vector<std::string>{"Secondary instance redirected to the primary instance"}));
  EXPECT_EQ(field_of(logged[0], "argc"), "1");
  EXPECT_TRUE(main_visible());
}

// ----------------------------------------------------------------------------- handlers

class HandlersTest : public AppCoreTest {
 protected:
  // Unlike the deep-link set-up, this one leaves the main window visible. Events and records of
  // start-up are dropped, so that tests can compare exact counts.
  void SetUp() override {
    AppCoreTest::SetUp();
    build_and_start();
    if (HasFatalFailure()) return;
    driver_->clear_received("main");
    records();
  }

  shell::Window open(const std::string& label) {
    shell::WindowConfig config;
    config.label = label;
    config.url = shell::WebviewUrl::app("/prismark-module");
    auto w = handle().create_window(config);
    EXPECT_TRUE(w.has_value()) << label << ": " << (w ? "" : w.error());
    // Delivers what the creation queued, such as page-load events, before the caller looks at or
    // clears what was received.
    driver_->pump();
    return *w;
  }

  std::vector<shell::Event> received() { return driver_->received("main"); }
};

// The id is whatever follows "prismark-module-", so "prismark-module-notes" reports "notes" and
// the bare prefix reports an empty id instead of being skipped. The report goes out however the
// window ended, by its close button or by destroy().
TEST_F(HandlersTest, DestroyedModuleWindowsAreReportedWithTheIdFromTheLabel) {
  struct Case {
    const char* label;
    bool by_user;  // closed by its title-bar button rather than destroyed
    Json payload;
  };
  for (const Case& c : {Case{"prismark-module-notes", false, Json("notes")},
                        Case{"prismark-module-notes", true, Json("notes")},
                        Case{"prismark-module-", false, Json("")}}) {
    SCOPED_TRACE(c.label);
    open(c.label);
    // Drops what opening the window sent, leaving only the events of its end.
    driver_->clear_received("main");
    if (c.by_user)
      driver_->request_close(c.label);
    else
      ASSERT_TRUE(handle().get_window(c.label)->destroy().has_value());
    driver_->pump();
    // A module window really goes away on a close request, whereas the main window is just hidden.
    EXPECT_FALSE(driver_->window(c.label).has_value());
    EXPECT_EQ(payloads_of(received(), "prismark-module-window-closed"),
              std::vector<Json>{c.payload});
    // The windows plugin saw the same event first and did not know the label.
    bool warned = false;
    for (const auto& r : records(windows::kEventsTarget))
      warned |= r.message == "Failed to parse the window label: VariantNotFound";
    EXPECT_TRUE(warned);
  }
}

// The label matches the module prefix here, so this shows that the kind of event is checked as
// well as the label.
TEST_F(HandlersTest, OtherEventsOfModuleWindowsEmitNothing) {
  open("prismark-module-notes");
  driver_->clear_received("main");
  driver_->user_resize("prismark-module-notes", {640, 480});
  driver_->user_move("prismark-module-notes", {10, 20});
  driver_->user_focus("prismark-module-notes", true);
  driver_->pump();
  EXPECT_TRUE(payloads_of(received(), "prismark-module-window-closed").empty());
}

TEST_F(HandlersTest, TheMainWindowIsHiddenOnCloseAndReportsItsState) {
  driver_->user_resize("main", {1024, 700});
  driver_->pump();
  auto changed = payloads_of(received(), "plugin:windows:window-state-changed");
  // One resize must give one report. Its flags are all false because the new size neither
  // maximizes, minimizes nor fills the screen.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], (Json{{"window", {{"type", "main"}}},
                              {"is_maximized", false},
                              {"is_fullscreen", false},
                              {"is_minimized", false}}));

  driver_->request_close("main");
  driver_->pump();
  // Three things must agree after the close: the window still exists, the backend shows it as
  // hidden, and the windows plugin's own `shown` flag is false.
  ASSERT_TRUE(driver_->window("main").has_value());
  EXPECT_FALSE(main_visible());
  EXPECT_FALSE(handle().state<windows::State>().entry(windows::QuarvelWindow::Main)->shown);
  EXPECT_EQ(messages_of(records(windows::kEventsTarget)),
            std::vector<std::string>{"Received a close request for the main window"});
}

// Two label prefixes mark a browser view, and the rest of the label is the module id:
// "prismark-main-browser-content-abc" gives "abc". The bare prefix gives an empty id and still
// reports, while a label one letter short of the prefix reports nothing.
TEST_F(HandlersTest, PageLoadsOfBrowserViewsReportTheirLoadingState) {
  struct Case {
    const char* label;
    std::optional<std::string> module_id;
  };
  for (const Case& c :
       {Case{"prismark-browser-content-abc", "abc"},
        Case{"prismark-main-browser-content-abc", "abc"}, Case{"prismark-browser-content-", ""},
        Case{"prismark-module-abc", std::nullopt}, Case{"prismark-browser-conten", std::nullopt}}) {
    SCOPED_TRACE(c.label);
    // Cleared before opening, not after, because creating the window already loads its page and
    // that load is what is measured.
    driver_->clear_received("main");
    open(c.label);
    auto loading = payloads_of(received(), "prismark-browser-loading-changed");
    if (!c.module_id) {
      EXPECT_TRUE(loading.empty());
      continue;
    }
    // A load reports twice, `loading` true when it starts and false when it ends. The order
    // matters: swapped, a page would be left showing a load that is over.
    ASSERT_EQ(loading.size(), 2u);
    EXPECT_EQ(loading[0].dump(), Json({{"loading", true}, {"moduleId", *c.module_id}}).dump());
    EXPECT_EQ(loading[1].dump(), Json({{"loading", false}, {"moduleId", *c.module_id}}).dump());
  }
  // The main window's own loads emit nothing.
  driver_->clear_received("main");
  ASSERT_TRUE(handle().get_window("main")->navigate(handle().app_url("/main")).has_value());
  driver_->pump();
  EXPECT_TRUE(payloads_of(received(), "prismark-browser-loading-changed").empty());
}

// Each refused case differs from the accepted one in a single respect: button state, button or
// kind of event. Pressing does nothing, so one full click acts once, on release.
TEST_F(HandlersTest, OnlyAReleasedLeftClickOnTheTrayShowsTheMainWindow) {
  struct Case {
    const char* name;
    shell::TrayIconEvent event;
    bool shows;
  };
  using K = shell::TrayIconEvent::Kind;
  auto click = [](K kind, shell::MouseButton button, shell::MouseButtonState state) {
    shell::TrayIconEvent e;
    e.id = "quarvel-tray";
    e.kind = kind;
    e.button = button;
    e.button_state = state;
    return e;
  };
  const std::vector<Case> cases = {
      {"left up", click(K::click, shell::MouseButton::left, shell::MouseButtonState::up), true},
      {"left down", click(K::click, shell::MouseButton::left, shell::MouseButtonState::down),
       false},
      {"right up", click(K::click, shell::MouseButton::right, shell::MouseButtonState::up), false},
      {"double click",
       click(K::double_click, shell::MouseButton::left, shell::MouseButtonState::up), false},
      {"enter", click(K::enter, shell::MouseButton::left, shell::MouseButtonState::up), false},
      {"move", click(K::move, shell::MouseButton::left, shell::MouseButtonState::up), false},
      {"leave", click(K::leave, shell::MouseButton::left, shell::MouseButtonState::up), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The window is removed before each event, so a visible one cannot be left over from an
    // earlier case. It may already be gone, since cases that show nothing do not bring it back.
    if (auto main = handle().get_window("main")) {
      ASSERT_TRUE(main->destroy().has_value());
    }
    driver_->pump();
    driver_->tray_event(c.event);
    driver_->pump();
    EXPECT_EQ(main_visible(), c.shows);
  }
}

// The window is hidden first, so the choice must show it as well as send its event. A count of
// exactly 1 guards the set-up, which gives the tray no menu handler of its own: with one, a single
// click would arrive twice.
TEST_F(HandlersTest, TrayMenuChoicesReachTheMenuHandlerOnce) {
  ASSERT_TRUE(handle().get_window("main")->hide().has_value());
  ASSERT_TRUE(driver_->click_tray_menu_item("quarvel-tray", "quarvel_tray_about").has_value());
  driver_->pump();
  EXPECT_TRUE(main_visible());
  EXPECT_EQ(payloads_of(received(), "menu:show-about").size(), 1u);

  struct Case {
    const char* id;
    const char* event;
  };
  // Ids of the tray menu and of the application menu lead to the same events: "quarvel_menu_about"
  // ends in "menu:show-about" just as "quarvel_tray_about" did above.
  for (const Case& c : {Case{"quarvel_menu_settings", "menu:open-settings"},
                        Case{"quarvel_tray_check_update", "menu:check-update"},
                        Case{"quarvel_menu_about", "menu:show-about"},
                        Case{"quarvel_menu_check_update", "menu:check-update"}}) {
    SCOPED_TRACE(c.id);
    driver_->clear_received("main");
    driver_->menu_event(c.id);
    driver_->pump();
    EXPECT_EQ(payloads_of(received(), c.event).size(), 1u);
  }
}

// Ids are compared exactly, so a trailing space or upper case makes a known id unknown. Such ids
// are ordinary here, as the handler hears menu events from other menus too; hence debug level and
// no event to the page.
TEST_F(HandlersTest, UnknownMenuIdsOnlyLogAtDebug) {
  driver_->clear_received("main");
  for (const char* id : {"quarvel_tray_quit ", "QUARVEL_TRAY_OPEN", "some_other_menu"}) {
    driver_->menu_event(id);
    driver_->pump();
    auto logged = records(trayv2::kExtTarget);
    ASSERT_EQ(logged.size(), 1u) << id;
    for (const auto& r : logged) {
      EXPECT_EQ(r.level, log::Level::debug);
      EXPECT_EQ(r.message, std::string("[Tray] Ignoring unmanaged menu event: ") + id);
    }
  }
  EXPECT_TRUE(received().empty());
}

// The fixture's `open_url` stores addresses in `opened_`, so no browser is started. The locale is
// read at each click: with Tw the address is the English one plus "/tw", and after switching to En
// the suffix is gone.
TEST_F(HandlersTest, TheWebSiteItemOpensTheSiteInTheTrayLocale) {
  driver_->clear_received("main");
  handle().state<trayv2::LocaleState>().set(trayv2::SupportedLocale::Tw);
  trayv2::handle_menu_event(handle(), "quarvel_menu_website");
  handle().state<trayv2::LocaleState>().set(trayv2::SupportedLocale::En);
  trayv2::handle_menu_event(handle(), "quarvel_menu_website");
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0], trayv2::website_address(trayv2::SupportedLocale::En) + "/tw");
  EXPECT_FALSE(opened_[1].ends_with("/tw"));
  EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace quarvel::app

namespace quarvel::app {
namespace {

// The error text tells how far a command got. "not allowed by ACL" means admission stopped it, and
// even a trailing space is enough for that. A message about a missing key means it was admitted
// but its arguments failed, and other answers come from the plugin itself.
TEST_F(HandlersTest, AdmittedCommandsReachTheirPluginAndOtherNamesAreRefused) {
  struct Case {
    const char* command;
    shell::InvokeResult expected;
  };
  // Names outside the plugins' tables never reach them: admission refuses the whole text.
  auto refused = [](const char* command) {
    return std::unexpected(Json(std::string("Command ") + command + " not allowed by ACL"));
  };
  const std::vector<Case> cases = {
      // Without a display the clipboard holds no files.
      {"plugin:misc|read_clipboard_file_paths", Json::array()},
      {"plugin:gateway|gateway_pause", refused("plugin:gateway|gateway_pause")},
      {"plugin:auth-server|start_auth_server ", refused("plugin:auth-server|start_auth_server ")},
      {"plugin:voice|cancel_transcription",
       std::unexpected(Json("No speech transcription session is currently in progress"))},
      {"plugin:voice|is_windows", refused("plugin:voice|is_windows")},
      {"plugin:windows|window_set_dock_visibility",
       std::unexpected(Json("invalid args `window` for command `window_set_dock_visibility`: "
                            "command window_set_dock_visibility missing required key window"))},
      {"plugin:windows|Window_close", refused("plugin:windows|Window_close")},
      {"plugin:trayv2|ping", Json("trayv2 pong")},
      {"plugin:trayv2|get_locale", Json("en")},
      {"plugin:trayv2|set_menu", refused("plugin:trayv2|set_menu")},
      {"plugin:helloworld|ping", Json("pong")},
  };
  for (const auto& c : cases) {
    auto answer = driver_->invoke_wait("main", c.command);
    EXPECT_EQ(answer, c.expected) << c.command << " -> "
                                  << (answer ? answer->dump() : answer.error().dump());
  }
}

}  // namespace
}  // namespace quarvel::app

#include "app/tests/failing_window_backend.h"

namespace quarvel::app {
namespace {

// Builds the application by hand because the fixture's build() always uses the plain headless
// backend. `app_` and `driver_` stay empty, so the loop is pumped through the local application
// instead.
TEST_F(AppCoreTest, AFailingShowIsLoggedWithItsTriggerAndStartUpGoesOn) {
  StartOptions options;
  options.backend = std::make_unique<testing::FailingWindowBackend>();
  options.handle_signals = false;
  options.single_instance.args = std::vector<std::string>{"quarvel"};
  options.single_instance.socket_dir = root_ / "sock";
  options.gateway = quiet_gateway();
  auto built = make_builder(std::move(options)).build(make_app_context(assets::embedded_assets()));
  ASSERT_TRUE(built.has_value()) << built.error();
  shell::App app = std::move(*built);
  auto h = app.handle();

  // Shown before start(), in the same order as build_and_start(). The failure must come back to
  // the caller as a value and not end the start-up.
  auto first = show_main_window_with_trigger(h, "startup");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().to_string(), testing::FailingWindowBackend::kError);
  // The loop is still reached: the set-up hook runs and the tray is there.
  ASSERT_TRUE(app.start(on_run_event).has_value());
  app.pump();
  EXPECT_TRUE(h.tray_by_id("quarvel-tray").has_value());
  // Drops the records of the failed first show and of set-up, so that the count below covers the
  // link alone.
  records();

  handle_deep_link(h, *common::parse_url("quarvel://open"));
  auto logged = records();
  // The link's own record comes first and the failed show second. The trigger is written as quoted
  // text and the error unquoted, so both flags are checked along with the values.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].level, log::Level::error);
  EXPECT_EQ(logged[1].message, "Failed to show main window");
  ASSERT_EQ(logged[1].fields.size(), 2u);
  EXPECT_EQ(logged[1].fields[0].key, "trigger");
  EXPECT_EQ(logged[1].fields[0].value, "deep_link");
  EXPECT_TRUE(logged[1].fields[0].quoted);
  EXPECT_EQ(logged[1].fields[1].key, "error");
  EXPECT_EQ(logged[1].fields[1].value, testing::FailingWindowBackend::kError);
  EXPECT_FALSE(logged[1].fields[1].quoted);

  // Menu actions that need the main window announce nothing without it.
  int announced = 0;
  // These listeners would count an announcement even though there is no main window to receive it,
  // so zero means that nothing was emitted at all.
  h.listen("menu:show-about", [&](const shell::Event&) { ++announced; });
  h.listen("menu:open-settings", [&](const shell::Event&) { ++announced; });
  trayv2::handle_menu_event(h, "quarvel_tray_about");
  trayv2::handle_menu_event(h, "quarvel_menu_settings");
  EXPECT_EQ(announced, 0);
}

}  // namespace
}  // namespace quarvel::app
