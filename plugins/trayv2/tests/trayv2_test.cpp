/*
 * Runs the plugin inside an app on the headless backend and checks what its commands and menu
 * events leave behind. Each test calls `build` first, which fills `app_` and `driver_`; commands
 * then travel through the driver as requests from the main window, while menu choices go straight
 * to `handle_menu_event`. Results are read back from the tray's menu, the window's state, the
 * events heard by native listeners, the captured log and `opened_`, the list of web addresses the
 * plugin asked to open.
 */
#include "plugins/trayv2/src/trayv2.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/testing/captured_log.h"
#include "plugins/windows/src/windows.h"
#include "shell/backends/headless/headless.h"

namespace quarvel::trayv2 {
namespace {

using shell::Json;

class TrayTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only this helper, not the test that called it, so callers check
  // `HasFatalFailure` before they touch `app_` or `driver_`.
  void build(bool with_tray) {
    shell::Builder builder;
    builder.backend(shell::headless::create()).handle_signals(false);
    // The opener records addresses in place of the desktop's handler, so a test can compare them
    // and no browser starts.
    builder.plugin(
        trayv2_plugin_init({[this](const std::string& url) { opened_.push_back(url); }}));
    builder.plugin(windows::windows_plugin_init());
    auto app = builder.build(std::make_shared<shell::StandInContext>());
    ASSERT_TRUE(app.has_value()) << app.error();
    app_.emplace(std::move(*app));
    driver_.emplace(*app_);
    // `invoke` sends its requests from the window "main", so that window has to exist before a
    // test issues a command.
    ASSERT_TRUE(windows::show_window(app_->handle(), windows::QuarvelWindow::Main).has_value());
    ASSERT_TRUE(app_->start().has_value());
    driver_->pump();
    if (!with_tray) return;
    auto menu = build_tray_menu(app_->handle(), SupportedLocale::En);
    ASSERT_TRUE(menu.has_value());
    shell::TrayIconConfig config;
    // A locale change finds the tray by this id; under another id the menu would keep its old
    // language.
    config.id = kTrayId;
    config.menu = std::move(*menu);
    ASSERT_TRUE(app_->handle().create_tray(std::move(config)).has_value());
  }

  // The plugin prefix is added here: "get_locale" is sent as "plugin:trayv2|get_locale". A refused
  // command comes back as an unexpected JSON value, not as a test failure.
  shell::InvokeResult invoke(const std::string& command, Json args = Json::object()) {
    return driver_->invoke_wait("main", "plugin:trayv2|" + command, std::move(args));
  }

  // Separators are skipped, so the seven entries of the tray menu give five labels. A missing tray
  // or a tray without a menu gives an empty list.
  std::vector<std::string> tray_labels() {
    std::vector<std::string> labels;
    auto tray = driver_->tray(kTrayId);
    if (!tray || !tray->menu) return labels;
    for (const auto& entry : tray->menu->entries)
      if (const auto* item = std::get_if<shell::MenuItem>(&entry)) labels.push_back(item->text);
    return labels;
  }

  // Every event of the given names that native listeners hear, in order.
  std::shared_ptr<std::vector<std::string>> listen(const std::vector<std::string>& names) {
    // The listeners stay registered after this helper returns, so each holds a share of the list
    // and the list outlives the caller's own pointer.
    auto heard = std::make_shared<std::vector<std::string>>();
    for (const auto& name : names)
      app_->handle().listen(name, [heard](const shell::Event& e) { heard->push_back(e.name); });
    return heard;
  }

  // The driver is built from the app, so it is declared after it and destroyed before it.
  std::optional<shell::App> app_;
  std::optional<shell::headless::Driver> driver_;
  std::vector<std::string> opened_;
};

TEST_F(TrayTest, SetLocaleStoresTheLocaleAndRebuildsTheTrayMenu) {
  build(true);
  ASSERT_FALSE(HasFatalFailure());
  // No locale has been set yet, so this is the starting value of the state.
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

// Refreshing the menu counts as a success when there is no tray, so the command must not fail
// here, nor create a tray as a side effect.
TEST_F(TrayTest, SetLocaleWithoutATrayOnlyStoresIt) {
  build(false);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(invoke("set_locale", {{"locale", "zh"}}), Json(nullptr));
  EXPECT_EQ(invoke("get_locale"), Json("zh"));
  EXPECT_FALSE(driver_->tray(kTrayId).has_value());
}

// Every case must fail, so the locale stays at its starting "en" throughout and one leftover
// change would show in the next check. Codes match by exact case: "ZH" is refused although "zh" is
// a locale.
TEST_F(TrayTest, BadLocalesAreRefusedAndChangeNothing) {
  build(true);
  ASSERT_FALSE(HasFatalFailure());
  const std::string prefix = "invalid args `locale` for command `set_locale`: ";
  const std::string variants = ", expected one of `en`, `zh`, `tw`, `ja`";
  struct Case {
    Json args;
    std::string detail;
  };
  // The object form needs one key whose value is null: {"zh": 1} fails on the value, while an
  // empty object and one with two keys fail on the key count. A null locale and an absent one are
  // told apart by their messages.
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
  // The stored locale and the menu are separate, so the menu is checked too: it must still be in
  // English.
  EXPECT_EQ(tray_labels().front(), "Open Tessivar");
}

// A bad accelerator costs the item only its shortcut; building it still succeeds, with id, label
// and enabled flag as asked.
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

TEST_F(TrayTest, TheJapaneseMenuHasItsItemsSeparatorsAndAccelerators) {
  build(false);
  ASSERT_FALSE(HasFatalFailure());
  auto menu = build_tray_menu(app_->handle(), SupportedLocale::Ja);
  ASSERT_TRUE(menu.has_value());
  // id, label and accelerator of each entry; a separator is all empty.
  std::vector<std::string> tree;
  // An entry that holds no `MenuItem` counts as a separator. For accelerators only their presence
  // is noted, so a changed key combination would pass here.
  for (const auto& entry : menu->entries) {
    const auto* item = std::get_if<shell::MenuItem>(&entry);
    if (item == nullptr) {
      tree.push_back("---");
      continue;
    }
    EXPECT_TRUE(item->enabled);
    tree.push_back(item->id + " " + item->text + (item->accelerator ? " [accel]" : ""));
  }
  EXPECT_EQ(tree,
            (std::vector<std::string>{
                "quarvel_tray_open Tessivar を開く", "---", "quarvel_menu_settings 設定... [accel]",
                "quarvel_tray_check_update アップデートを確認...", "---",
                "quarvel_tray_about Tessivar について", "quarvel_tray_quit 終了 [accel]"}));
}

TEST_F(TrayTest, MenuActionsShowTheMainWindowAndTellTheFrontEnd) {
  build(true);
  ASSERT_FALSE(HasFatalFailure());
  auto capture = log::testing::CapturedLog::global();
  ASSERT_NE(capture, nullptr);
  auto heard =
      listen({"menu:show-about", "menu:open-settings", "menu:check-update", "app-request-exit"});
  struct Case {
    std::string id;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"quarvel_tray_open", {}},
      {"quarvel_tray_about", {"menu:show-about"}},
      {"quarvel_menu_about", {"menu:show-about"}},
      {"quarvel_menu_settings", {"menu:open-settings"}},
      {"quarvel_tray_check_update", {"menu:check-update"}},
      {"quarvel_menu_check_update", {"menu:check-update"}},
      {"quarvel_tray_quit", {"app-request-exit"}},
      {"another_menus_item", {}},
  };
  for (const auto& c : cases) {
    // Hiding the window before each case means that a visible window afterwards can only be the
    // work of the handler.
    ASSERT_TRUE(app_->handle().get_window("main")->hide());
    heard->clear();
    capture->clear();
    handle_menu_event(app_->handle(), c.id);
    EXPECT_EQ(*heard, c.events) << c.id;
    // Quit only asks the front end to exit, and an unknown id is ignored, so these two must leave
    // the window hidden.
    const bool shows = c.id != "quarvel_tray_quit" && c.id != "another_menus_item";
    EXPECT_EQ(driver_->window("main")->state.visible, shows) << c.id;
  }
  // The log is cleared at the start of each round, so what remains belongs to the last case. The
  // unknown id therefore has to stay last in the table.
  auto debug = capture->take_records(kExtTarget);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].level, log::Level::debug);
  EXPECT_EQ(debug[0].message, "[Tray] Ignoring unmanaged menu event: another_menus_item");
  // The record of the quit case was cleared by the round after it, so quit is chosen once more to
  // read its message.
  handle_menu_event(app_->handle(), "quarvel_tray_quit");
  auto quit = capture->take_records(kExtTarget);
  ASSERT_EQ(quit.size(), 1u);
  EXPECT_EQ(quit[0].message, "[Tray] Quit was requested from the tray; emitting app-request-exit");
  EXPECT_TRUE(opened_.empty());
}

// The front end must not be told to show something in a window that is not there. The failure is
// set up after `build`, which needs window creation to work.
TEST_F(TrayTest, AWindowThatCannotBeShownSuppressesTheEvent) {
  build(false);
  ASSERT_FALSE(HasFatalFailure());
  auto heard = listen({"menu:show-about"});
  ASSERT_TRUE(app_->handle().get_window("main")->destroy());
  driver_->fail_requests("create", "the display refused the window");
  handle_menu_event(app_->handle(), "quarvel_tray_about");
  EXPECT_TRUE(heard->empty());
}

TEST_F(TrayTest, TheWebsiteOpensInTheLocalesLanguage) {
  build(false);
  ASSERT_FALSE(HasFatalFailure());
  // The origin is a setting of the build; English adds nothing to it.
  const std::string origin = website_address(SupportedLocale::En);
  EXPECT_TRUE(origin.starts_with("https://")) << origin;
  // The address follows the stored locale, not an argument: after "zh" is set, the same menu id
  // opens the origin followed by "/zh".
  for (const auto& [code, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"en", ""}, {"zh", "/zh"}, {"tw", "/tw"}, {"ja", "/ja"}}) {
    ASSERT_EQ(invoke("set_locale", {{"locale", code}}), Json(nullptr));
    handle_menu_event(app_->handle(), "quarvel_menu_website");
    ASSERT_FALSE(opened_.empty());
    EXPECT_EQ(opened_.back(), origin + suffix);
  }
  // Four locales and four menu events make exactly four addresses, so no event opened two.
  EXPECT_EQ(opened_.size(), 4u);
}

// The description lists what the handler answers: every described command is handled (none is
// "not found"), and the enumeration's values are the codes the commands read and answer.
TEST_F(TrayTest, DescribesItsThreeCommandsAndTheLocaleType) {
  const auto registry = trayv2_typed_registry();
  EXPECT_EQ(registry.plugin, "trayv2");
  EXPECT_TRUE(registry.events.empty());
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> arguments;
    const char* result;
    const char* error;
    const char* documentation;
  };
  // Texts are compared exactly, including the leading space of each documentation string. An empty
  // error type stands for a command described without one.
  const std::vector<Row> rows = {
      {"ping", {}, "string", "string", " 测试命令"},
      {"set_locale", {{"locale", "SupportedLocale"}}, "null", "string", " 设置语言并更新菜单"},
      {"get_locale", {}, "SupportedLocale", "", " 获取当前语言"},
  };
  build(false);
  ASSERT_FALSE(HasFatalFailure());
  // The loop indexes both lists by the same `i`, so a difference in length has to end the test
  // first.
  ASSERT_EQ(registry.commands.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& c = registry.commands[i];
    EXPECT_EQ(c.name, rows[i].name);
    std::vector<std::pair<std::string, std::string>> arguments;
    arguments.reserve(c.arguments.size());
    for (const auto& a : c.arguments) arguments.emplace_back(a.name, a.type);
    EXPECT_EQ(arguments, rows[i].arguments) << c.name;
    EXPECT_EQ(c.result_type, rows[i].result) << c.name;
    EXPECT_EQ(c.error_type, rows[i].error) << c.name;
    EXPECT_EQ(c.documentation, rows[i].documentation) << c.name;
    EXPECT_FALSE(c.is_async) << c.name;
    // The commands are called without arguments, so `set_locale` answers with an error about its
    // missing key. That still proves it is handled; only the "not found" text counts against it.
    EXPECT_NE(invoke(c.name),
              shell::InvokeResult(std::unexpected(Json("Command " + c.name + " not found"))));
  }

  ASSERT_EQ(registry.types.size(), 1u);
  const auto& locale = registry.types[0];
  EXPECT_EQ(locale.name, "SupportedLocale");
  EXPECT_EQ(locale.kind, shell::TypedType::Kind::enumeration);
  EXPECT_EQ(locale.documentation, " 支持的语言类型");
  ASSERT_EQ(locale.fields.size(), 4u);
  // The order of the described values must match the enumeration: index 2 is "tw", which reads as
  // `Tw`, whose numeric value is 2, and turns back into "tw".
  for (std::size_t i = 0; i < locale.fields.size(); ++i) {
    auto read = locale_from_json(Json(locale.fields[i].name));
    ASSERT_TRUE(read.has_value()) << locale.fields[i].name;
    EXPECT_EQ(static_cast<std::size_t>(*read), i);
    EXPECT_EQ(locale_code(*read), locale.fields[i].name);
  }
}

}  // namespace
}  // namespace quarvel::trayv2
