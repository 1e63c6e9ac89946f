#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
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
using testing::field_keys;
using testing::field_of;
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

TEST_F(AppCoreTest, SetupLogsTheBannerAndTheBootstrapRecord) {
  struct Case {
    const char* name;
    bool home_resolves;
  };
  for (const Case c : {Case{"app data folder resolves", true}, Case{"no home", false}}) {
    SCOPED_TRACE(c.name);
    if (!c.home_resolves) ::setenv("HOME", "", 1);
    build_and_start();
    ASSERT_FALSE(HasFatalFailure());
    const auto expected_data = root_ / "home" / ".local/share" / handle().config().identifier;
    const auto expected_logs =
        c.home_resolves ? expected_data / "logs" : root_ / "tmp" / "Quarvel" / "logs";
    EXPECT_TRUE(std::filesystem::is_directory(expected_logs));

    auto logged = records();
    ASSERT_GE(logged.size(), 2u) << ::testing::PrintToString(messages_of(logged));
    EXPECT_EQ(logged[0].message, "*********** Application started ***********\n\n");
    EXPECT_EQ(logged[0].message.size(), 45u);
    EXPECT_TRUE(logged[0].fields.empty());
    const auto& boot = logged[1];
    EXPECT_EQ(boot.message, "Application bootstrap context");
    EXPECT_EQ(field_keys(boot),
              (std::vector<std::string>{"app_name", "app_version", "crate_name", "build_timestamp",
                                        "build_git_commit", "build_git_branch", "build_git_dirty",
                                        "build_profile", "target_os", "system_name", "os_version",
                                        "cpu_arch", "target_arch", "host_name", "os_locale",
                                        "os_timezone", "app_data_dir", "log_dir"}));
    EXPECT_EQ(field_of(boot, "app_name"), "Tessivar");
    EXPECT_EQ(field_of(boot, "app_version"), "0.1.4");
    EXPECT_EQ(field_of(boot, "crate_name"), "Quarvel");
    EXPECT_EQ(field_of(boot, "app_data_dir"),
              c.home_resolves ? expected_data.string() : std::string("Unavailable"));
    EXPECT_EQ(field_of(boot, "log_dir"), expected_logs.string());
    for (const auto& f : boot.fields) EXPECT_EQ(f.quoted, f.key == "build_profile") << f.key;
    const auto dirty = field_of(boot, "build_git_dirty");
    EXPECT_TRUE(dirty == "true" || dirty == "false" || dirty == "unknown") << *dirty;
    const auto timestamp = field_of(boot, "build_timestamp").value_or("");
    EXPECT_FALSE(timestamp.empty());
    EXPECT_EQ(timestamp.find_first_not_of("0123456789"), std::string::npos) << timestamp;

    driver_.reset();
    app_.reset();
  }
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

TEST_F(AppCoreTest, SetupRemovesAnExistingStartAtLoginEntry) {
  build();
  ASSERT_FALSE(HasFatalFailure());
  const auto entry = root_ / "config" / "autostart" / (handle().config().identifier + ".desktop");
  std::filesystem::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=quarvel\n";
  ASSERT_TRUE(std::filesystem::exists(entry));
  start();
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace quarvel::app

namespace quarvel::app {
namespace {

TEST(ContextThreadDeathTest, AFailingContextEndsTheProcessWith101AndOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_on_thread(
                  []() -> std::expected<std::shared_ptr<const shell::Context>, std::string> {
                    return std::unexpected(std::string("broken table"));
                  }),
              ::testing::ExitedWithCode(101), "^[^\n]*context[^\n]*broken table\n$");
  EXPECT_EXIT(build_context_on_thread(
                  []() -> std::expected<std::shared_ptr<const shell::Context>, std::string> {
                    throw std::runtime_error("thrown while\nbuilding");
                  }),
              ::testing::ExitedWithCode(101), "^[^\n]*thrown while[^\n]*building\n$");
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  auto context = build_context_on_thread(
      [&]() -> std::expected<std::shared_ptr<const shell::Context>, std::string> {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return make_app_context(assets::embedded_assets());
      });
  ASSERT_NE(context, nullptr);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(context->config().package.crate_name, "Quarvel");
  // The context serves the embedded front end's pages.
  auto page = context->assets().get("/main");
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->mime_type.starts_with("text/html"));
}

}  // namespace
}  // namespace quarvel::app

namespace quarvel::app {
namespace {

using testing::AppCoreTest;
using testing::messages_of;

TEST_F(AppCoreTest, AnUncreatableLogFolderIsLoggedAndSetUpGoesOn) {
  // The data folder's parent is a file, so no folder can be made below it.
  std::filesystem::create_directories(root_ / "home" / ".local");
  std::ofstream(root_ / "home" / ".local" / "share") << "not a folder";
  build_and_start();
  ASSERT_FALSE(HasFatalFailure());
  auto logged = records();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].level, log::Level::error);
  EXPECT_EQ(logged[0].message, "Failed to create the log folder");
  EXPECT_EQ(messages_of(logged).at(1), kStartBanner);
  EXPECT_TRUE(driver_->tray("quarvel-tray").has_value());
}

}  // namespace
}  // namespace quarvel::app
