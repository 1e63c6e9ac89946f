#include "plugins/trayv2/src/trayv2.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/windows/src/windows.h"
#include "shell/backends/headless/headless.h"

namespace quarvel::trayv2 {
namespace {

using shell::Json;

class TrayTest : public ::testing::Test {
 protected:
  void build(bool with_tray) {
    shell::Builder builder;
    builder.backend(shell::headless::create()).handle_signals(false);
    builder.plugin(trayv2_plugin_init());
    builder.plugin(windows::windows_plugin_init());
    auto app = builder.build(std::make_shared<shell::StandInContext>());
    ASSERT_TRUE(app.has_value()) << app.error();
    app_.emplace(std::move(*app));
    driver_.emplace(*app_);
    ASSERT_TRUE(windows::show_window(app_->handle(), windows::QuarvelWindow::Main).has_value());
    ASSERT_TRUE(app_->start().has_value());
    driver_->pump();
    if (!with_tray) return;
    auto menu = build_tray_menu(app_->handle(), SupportedLocale::En);
    ASSERT_TRUE(menu.has_value());
    shell::TrayIconConfig config;
    config.id = kTrayId;
    config.menu = std::move(*menu);
    ASSERT_TRUE(app_->handle().create_tray(std::move(config)).has_value());
  }

  shell::InvokeResult invoke(const std::string& command, Json args = Json::object()) {
    return driver_->invoke_wait("main", "plugin:trayv2|" + command, std::move(args));
  }

  std::vector<std::string> tray_labels() {
    std::vector<std::string> labels;
    auto tray = driver_->tray(kTrayId);
    if (!tray || !tray->menu) return labels;
    for (const auto& entry : tray->menu->entries)
      if (const auto* item = std::get_if<shell::MenuItem>(&entry)) labels.push_back(item->text);
    return labels;
  }

  std::optional<shell::App> app_;
  std::optional<shell::headless::Driver> driver_;
};

TEST_F(TrayTest, SetLocaleStoresTheLocaleAndRebuildsTheTrayMenu) {
  build(true);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(invoke("get_locale"), Json("en"));
  EXPECT_EQ(invoke("set_locale", {{"locale", "ja"}}), Json(nullptr));
  EXPECT_EQ(invoke("get_locale"), Json("ja"));
  EXPECT_EQ(tray_labels(),
            (std::vector<std::string>{"Tessivar を開く", "設定...", "アップデートを確認...",
                                      "Tessivar について", "終了"}));
  // The object form names the same locale.
  EXPECT_EQ(invoke("set_locale", {{"locale", {{"tw", nullptr}}}}), Json(nullptr));
  EXPECT_EQ(invoke("get_locale"), Json("tw"));
  EXPECT_EQ(tray_labels().front(), "開啟 Tessivar");
  EXPECT_EQ(invoke("ping"), Json("trayv2 pong"));
}

TEST_F(TrayTest, SetLocaleWithoutATrayOnlyStoresIt) {
  build(false);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(invoke("set_locale", {{"locale", "zh"}}), Json(nullptr));
  EXPECT_EQ(invoke("get_locale"), Json("zh"));
  EXPECT_FALSE(driver_->tray(kTrayId).has_value());
}

TEST_F(TrayTest, BadLocalesAreRefusedAndChangeNothing) {
  build(true);
  ASSERT_FALSE(HasFatalFailure());
  const std::string prefix = "invalid args `locale` for command `set_locale`: ";
  const std::string variants = ", expected one of `en`, `zh`, `tw`, `ja`";
  struct Case {
    Json args;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{{"locale", "ZH"}}, "unknown variant `ZH`" + variants},
      {{{"locale", "fr"}}, "unknown variant `fr`" + variants},
      {{{"locale", ""}}, "unknown variant ``" + variants},
      {{{"locale", {{"zh", 1}}}}, "invalid type: integer `1`, expected unit variant"},
      {{{"locale", Json::object()}}, "invalid value: map, expected map with a single key"},
      {{{"locale", {{"zh", nullptr}, {"ja", nullptr}}}},
       "invalid value: map, expected map with a single key"},
      {{{"locale", 3}}, "invalid type: integer `3`, expected string or map"},
      {{{"locale", nullptr}}, "invalid type: null, expected string or map"},
      {Json::object(), "command set_locale missing required key locale"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke("set_locale", c.args), std::unexpected(Json(prefix + c.detail)))
        << c.args.dump();
    EXPECT_EQ(invoke("get_locale"), Json("en"));
  }
  EXPECT_EQ(tray_labels().front(), "Open Tessivar");
}

TEST_F(TrayTest, UnparsableAcceleratorsAreDroppedFromTheItem) {
  build(false);
  ASSERT_FALSE(HasFatalFailure());
  auto item = build_menu_item(app_->handle(), TrayMenuId::TrayQuit, "Quit", true, "Ctrl+Nonsense+");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->id, "quarvel_tray_quit");
  EXPECT_EQ(item->text, "Quit");
  EXPECT_TRUE(item->enabled);
  EXPECT_FALSE(item->accelerator.has_value());
}

}  // namespace
}  // namespace quarvel::trayv2
