#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/tests/app_core_fixture.h"
#include "plugins/misc/src/events.h"
#include "plugins/windows/src/windows.h"
#include "shell/core_plugins/core_plugins.h"
#include "shell/event_registry.h"

namespace quarvel::app {
namespace {

using testing::AppCoreTest;
using testing::messages_of;

TEST_F(AppCoreTest, RegistersTheTwentyTwoPluginsInOrder) {
  build();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> names = handle().plugin_names();
  // The shell's own plugins come first; the application's follow in its order.
  auto own = shell::core::core_plugins();
  ASSERT_TRUE(own);
  ASSERT_GE(names.size(), own->size());
  for (std::size_t i = 0; i < own->size(); ++i) EXPECT_EQ(names[i], (*own)[i].name());
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(own->size()));
  const std::vector<std::string> expected = {
      "single-instance", "misc",           "helloworld",   "gateway",   "auth-server",
      "voice",           "trayv2",         "dialog",       "store",     "os",
      "opener",          "updater",        "window-state", "deep-link", "clipboard-manager",
      "shell",           "http",           "windows",      "process",   "global-shortcut",
      "autostart",       "prevent-default"};
  EXPECT_EQ(names, expected);
}

TEST_F(AppCoreTest, PluginsRecordTheirEventsInOneRegistry) {
  build();
  ASSERT_FALSE(HasFatalFailure());
  auto registry = handle().try_state<shell::EventRegistry>();
  ASSERT_NE(registry, nullptr);
  for (const auto& described : {windows::windows_typed_registry(), misc::misc_typed_registry()})
    for (const auto& event : described.events)
      EXPECT_EQ(registry->wire_name(described.plugin, event.name),
                "plugin:" + described.plugin + ":" + event.name);
}

TEST_F(AppCoreTest, FirstShowCreatesTheMainWindowFromItsPage) {
  build_and_start();
  ASSERT_FALSE(HasFatalFailure());
  auto main = driver_->window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->state.visible);
  EXPECT_EQ(main->url, handle().app_url("/main"));
}

TEST_F(AppCoreTest, TrayIsBuiltInTheLocaleCurrentAtSetup) {
  struct Case {
    trayv2::SupportedLocale locale;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {trayv2::SupportedLocale::En,
       {"Open Tessivar", "", "Settings...", "Check for Updates...", "", "About Tessivar", "Quit"}},
      {trayv2::SupportedLocale::Zh,
       {"打开 Tessivar", "", "设置...", "检查更新...", "", "关于 Tessivar", "退出"}},
      {trayv2::SupportedLocale::Ja,
       {"Tessivar を開く", "", "設定...", "アップデートを確認...", "", "Tessivar について",
        "終了"}},
  };
  const std::vector<std::string> ids = {"quarvel_tray_open",         "", "quarvel_menu_settings",
                                        "quarvel_tray_check_update", "", "quarvel_tray_about",
                                        "quarvel_tray_quit"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(trayv2::locale_code(c.locale)));
    build();
    ASSERT_FALSE(HasFatalFailure());
    handle().state<trayv2::LocaleState>().set(c.locale);
    start();
    ASSERT_FALSE(HasFatalFailure());
    auto tray = driver_->tray("quarvel-tray");
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->tooltip, "Quarvel");
    EXPECT_TRUE(tray->has_icon);
    EXPECT_FALSE(tray->menu_on_left_click);
    ASSERT_TRUE(tray->menu.has_value());
    std::vector<std::string> labels, got_ids;
    for (const auto& entry : tray->menu->entries) {
      if (const auto* item = std::get_if<shell::MenuItem>(&entry)) {
        labels.push_back(item->text);
        got_ids.push_back(item->id);
        EXPECT_TRUE(item->enabled) << item->id;
      } else {
        labels.emplace_back();
        got_ids.emplace_back();
      }
    }
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(got_ids, ids);
    const auto* settings = tray->menu->find("quarvel_menu_settings");
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(settings->accelerator.has_value());
    EXPECT_EQ(settings->accelerator->key, "Comma");

    // A left click opens no menu; a right click does.
    driver_->click_tray("quarvel-tray", shell::MouseButton::left);
    EXPECT_EQ(driver_->tray("quarvel-tray")->menu_opened, 0);
    driver_->click_tray("quarvel-tray", shell::MouseButton::right);
    EXPECT_EQ(driver_->tray("quarvel-tray")->menu_opened, 1);
    driver_.reset();
    app_.reset();
  }
}

}  // namespace
}  // namespace quarvel::app

namespace quarvel::app {
namespace {

// Standard error of exactly one line that holds `first` and, after it, `second`. (A matcher,
// not a regular expression: GoogleTest's own expressions on Windows know no brackets.)
::testing::Matcher<const std::string&> one_line_with(std::string first, std::string second) {
  return ::testing::Truly(
      [first = std::move(first), second = std::move(second)](const std::string& err) {
        const auto at = err.find(first);
        return err.find('\n') + 1 == err.size() && at != std::string::npos &&
               err.find(second, at + first.size()) != std::string::npos;
      });
}

TEST(ContextThreadDeathTest, AFailingContextEndsTheProcessWith101AndOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_on_thread(
                  []() -> std::expected<std::shared_ptr<const shell::Context>, std::string> {
                    return std::unexpected(std::string("broken table"));
                  }),
              ::testing::ExitedWithCode(101), one_line_with("context", "broken table"));
  EXPECT_EXIT(build_context_on_thread(
                  []() -> std::expected<std::shared_ptr<const shell::Context>, std::string> {
                    throw std::runtime_error("thrown while\nbuilding");
                  }),
              ::testing::ExitedWithCode(101), one_line_with("thrown while", "building"));
}

}  // namespace
}  // namespace quarvel::app
