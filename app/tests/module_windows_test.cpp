#include "app/module_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/tests/app_core_fixture.h"
#include "app/tests/commands_fixture.h"
#include "quarvel/build_settings.h"

namespace quarvel::app {
namespace {

using shell::Json;
using testing::AppCommandsTest;

using ModuleWindowsTest = AppCommandsTest;

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

TEST_F(ModuleWindowsTest, OpenBuildsTheModuleWindowOnTheApplicationPage) {
  ASSERT_EQ(invoke("prismark_open_module_window", {{"moduleId", "notes"}}),
            shell::InvokeResult(Json(nullptr)));
  auto w = t_.driver->window("prismark-module-notes");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->url, t_.app->handle().app_url("/prismark-module"));
  EXPECT_EQ(w->state.title, "Tessivar");
  EXPECT_EQ(w->state.inner_size, (shell::PhysicalSize{720, 540}));
  EXPECT_EQ(w->state.min_inner_size, (shell::PhysicalSize{420, 300}));
  EXPECT_TRUE(w->state.resizable);
  EXPECT_TRUE(w->state.decorations);
  EXPECT_TRUE(w->state.visible);
  EXPECT_TRUE(w->state.focused);
}

TEST_F(ModuleWindowsTest, OpeningAgainShowsAndFocusesTheSameWindow) {
  ASSERT_TRUE(invoke("prismark_open_module_window", {{"moduleId", "notes"}}).has_value());
  auto window = t_.app->handle().get_window("prismark-module-notes");
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(window->hide().has_value());
  ASSERT_TRUE(window->minimize().has_value());
  ASSERT_TRUE(t_.app->handle().get_window("main")->set_focus().has_value());

  ASSERT_EQ(invoke("prismark_open_module_window", {{"moduleId", "notes"}}),
            shell::InvokeResult(Json(nullptr)));
  auto labels = t_.driver->window_labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "prismark-module-notes"), 1);
  auto w = t_.driver->window("prismark-module-notes");
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->state.visible);
  EXPECT_TRUE(w->state.focused);
  EXPECT_TRUE(w->state.minimized) << "an open of an existing window does not restore it";
}

TEST_F(ModuleWindowsTest, IdsAreSanitisedIntoOneLabel) {
  struct Case {
    std::string id;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"a.b", "prismark-module-a_b"},
      {"a_b", "prismark-module-a_b"},  // shares the window of "a.b"
      {"Chat-2", "prismark-module-Chat-2"},
      {"x y/z", "prismark-module-x_y_z"},
      {"\xE6\x97\xA5", "prismark-module-_"},
      {"", "prismark-module-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(module_window_label(c.id), c.label) << c.id;
    ASSERT_EQ(invoke("prismark_open_module_window", {{"moduleId", c.id}}),
              shell::InvokeResult(Json(nullptr)))
        << c.id;
    EXPECT_TRUE(t_.driver->window(c.label).has_value()) << c.label;
  }
  auto labels = t_.driver->window_labels();
  EXPECT_EQ(labels, (std::vector<std::string>{"main", "prismark-module-a_b",
                                              "prismark-module-Chat-2", "prismark-module-x_y_z",
                                              "prismark-module-_", "prismark-module-"}));
}

TEST_F(ModuleWindowsTest, CloseDestroysWithoutACloseRequest) {
  ASSERT_TRUE(invoke("prismark_open_module_window", {{"moduleId", "a.b"}}).has_value());
  // The fixture's window handler vetoes every close request; destruction must not ask.
  ASSERT_EQ(invoke("prismark_close_module_window", {{"moduleId", "a_b"}}),
            shell::InvokeResult(Json(nullptr)));
  t_.driver->pump();
  EXPECT_FALSE(t_.driver->window("prismark-module-a_b").has_value());
  bool close_requested = false;
  bool destroyed = false;
  for (const auto& [label, kind] : window_events()) {
    if (label != "prismark-module-a_b") continue;
    close_requested |= kind == shell::WindowEvent::Kind::close_requested;
    destroyed |= kind == shell::WindowEvent::Kind::destroyed;
  }
  EXPECT_FALSE(close_requested);
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(t_.driver->window("main").has_value());
}

TEST_F(ModuleWindowsTest, ClosingAWindowThatIsNotOpenAnswersNull) {
  EXPECT_EQ(invoke("prismark_close_module_window", {{"moduleId", "never-opened"}}),
            shell::InvokeResult(Json(nullptr)));
  // "main" is not a module id of the main window: its label would be "prismark-module-main".
  EXPECT_EQ(invoke("prismark_close_module_window", {{"moduleId", "main"}}),
            shell::InvokeResult(Json(nullptr)));
  EXPECT_TRUE(t_.driver->window("main").has_value());
}

TEST_F(ModuleWindowsTest, BadArgumentsAreRefusedBeforeAnyWindowWork) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"prismark_open_module_window", Json::object(),
       "invalid args `moduleId` for command `prismark_open_module_window`: command "
       "prismark_open_module_window missing required key moduleId"},
      {"prismark_open_module_window",
       {{"module_id", "notes"}},
       "invalid args `moduleId` for command `prismark_open_module_window`: command "
       "prismark_open_module_window missing required key moduleId"},
      {"prismark_open_module_window",
       {{"moduleId", 3}},
       "invalid args `moduleId` for command `prismark_open_module_window`: invalid type: "
       "integer `3`, expected a string"},
      {"prismark_close_module_window",
       {{"moduleId", nullptr}},
       "invalid args `moduleId` for command `prismark_close_module_window`: invalid type: "
       "null, expected a string"},
      {"prismark_browser_get_user_agent", Json::object(),
       "invalid args `url` for command `prismark_browser_get_user_agent`: command "
       "prismark_browser_get_user_agent missing required key url"},
      {"prismark_browser_get_user_agent",
       {{"url", {"https://x"}}},
       "invalid args `url` for command `prismark_browser_get_user_agent`: invalid type: "
       "sequence, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args), shell::InvokeResult(std::unexpected(Json(c.error))))
        << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(t_.driver->window_labels(), std::vector<std::string>{"main"});
}

TEST_F(ModuleWindowsTest, UserAgentIsAnsweredForTheSiteAndItsSubdomainsOnly) {
  const std::string domain = build::kDesktopUaSiteDomain;
  // The exact text a desktop browser sends, not merely whatever the constant holds.
  const Json ua =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/126.0.0.0 Safari/537.36";
  struct Case {
    std::string url;
    shell::InvokeResult expected;
  };
  const std::vector<Case> cases = {
      {"https://" + domain + "/", ua},
      {"http://" + domain, ua},
      {"HTTPS://WWW." + upper(domain) + ":8443/a/b?q=1#f", ua},
      {"https://deep.sub." + domain + "/x", ua},
      {"https://user:pw@app." + domain + "/", ua},
      {"https://not" + domain + "/", Json(nullptr)},
      {"https://" + domain + ".evil.example/", Json(nullptr)},
      {"https://example.org/?host=" + domain, Json(nullptr)},
      {"http://127.0.0.1:8080/", Json(nullptr)},
      {"ftp://" + domain + "/", std::unexpected(Json("UNSUPPORTED_BROWSER_URL_SCHEME: ftp"))},
      {"FILE:///etc/hosts", std::unexpected(Json("UNSUPPORTED_BROWSER_URL_SCHEME: file"))},
      {"mailto:someone@" + domain, std::unexpected(Json("UNSUPPORTED_BROWSER_URL_SCHEME: mailto"))},
      {"javascript:alert(1)", std::unexpected(Json("UNSUPPORTED_BROWSER_URL_SCHEME: javascript"))},
  };
  for (const auto& c : cases) {
    auto r = invoke("prismark_browser_get_user_agent", {{"url", c.url}});
    EXPECT_EQ(r, c.expected) << c.url;
  }
}

TEST_F(ModuleWindowsTest, UnparsableUrlIsAnsweredWithTheParsersMessage) {
  struct Case {
    std::string url;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"", "relative URL without a base"},
      {"no scheme here", "relative URL without a base"},
      {"/relative/path", "relative URL without a base"},
      {"https://", "empty host"},
      {"http://:80/", "empty host"},
      {"https://host:99999/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke("prismark_browser_get_user_agent", {{"url", c.url}}),
              shell::InvokeResult(std::unexpected(Json("INVALID_BROWSER_URL: " + c.detail))))
        << c.url;
  }
}

// The whole application: the close command's destruction reaches the front end as the
// window-closed event, with the id as the label holds it.
using ModuleWindowsAppTest = testing::AppCoreTest;

TEST_F(ModuleWindowsAppTest, ClosingByCommandReportsTheSanitisedIdToTheFrontEnd) {
  build_and_start();
  ASSERT_FALSE(HasFatalFailure());
  auto invoke = [&](const char* command, const char* id) {
    return driver_->invoke_wait("main", command, Json{{"moduleId", id}});
  };
  ASSERT_EQ(invoke("prismark_open_module_window", "a.b"), shell::InvokeResult(Json(nullptr)));
  driver_->clear_received("main");
  ASSERT_EQ(invoke("prismark_close_module_window", "a.b"), shell::InvokeResult(Json(nullptr)));
  driver_->pump();
  std::vector<Json> closed;
  for (const auto& e : driver_->received("main"))
    if (e.name == "prismark-module-window-closed") closed.push_back(e.payload);
  EXPECT_EQ(closed, std::vector<Json>{Json("a_b")});
  EXPECT_FALSE(driver_->window("prismark-module-a_b").has_value());
}

}  // namespace
}  // namespace quarvel::app
