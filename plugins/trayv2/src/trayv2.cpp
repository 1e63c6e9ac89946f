/*
 * Builds the tray menu in one of four languages, acts on menu clicks and answers the plugin's
 * commands. Setup places two shared objects in the application: the current locale and an optional
 * web address opener. The set_locale command stores a new locale and rebuilds the menu from it,
 * while clicks arrive as text ids, are mapped back to enum values and become window, event or
 * browser actions. The enum's numeric order ties the locale tables together, so they must change
 * as one.
 */
#include "plugins/trayv2/src/trayv2.h"

#include <array>
#include <utility>

#include "log/log.h"
#include "platform/opener.h"
#include "plugins/windows/src/windows.h"
#include "quarvel/build_settings.h"
#include "shell/args.h"

namespace quarvel::shell::args {

// This specialization has to stand before the first use of args::get with SupportedLocale, which
// is in the command handler below. It lets that call turn a JSON argument into the enum through
// locale_from_json.
template <>
struct Decoder<trayv2::SupportedLocale> {
  static Result<trayv2::SupportedLocale> decode(const Json& v) {
    return trayv2::locale_from_json(v);
  }
};

}  // namespace quarvel::shell::args

namespace quarvel::trayv2 {

namespace {

// Indexed by SupportedLocale and also searched in the other direction, so a code's position is its
// enum value: "tw" at index 2 is Tw. Reordering it would change both directions at once.
constexpr std::array<std::string_view, 4> kCodes = {"en", "zh", "tw", "ja"};

struct Labels {
  const char* open;
  const char* settings;
  const char* check_update;
  const char* about;
  const char* quit;
};

// Indexed by SupportedLocale.
constexpr std::array<Labels, 4> kLabels = {{
    {"Open Tessivar", "Settings...", "Check for Updates...", "About Tessivar", "Quit"},
    {"打开 Tessivar", "设置...", "检查更新...", "关于 Tessivar", "退出"},
    {"開啟 Tessivar", "設定...", "檢查更新...", "關於 Tessivar", "結束"},
    {"Tessivar を開く", "設定...", "アップデートを確認...", "Tessivar について", "終了"},
}};

// Used both ways: ids become text when items are built, and text becomes an id when a click
// arrives. Both searches take the first match, so each id and each text must appear once.
constexpr std::array<std::pair<TrayMenuId, std::string_view>, 8> kMenuIds = {{
    {TrayMenuId::TrayAbout, "quarvel_tray_about"},
    {TrayMenuId::TrayOpen, "quarvel_tray_open"},
    {TrayMenuId::TrayCheckUpdate, "quarvel_tray_check_update"},
    {TrayMenuId::TrayQuit, "quarvel_tray_quit"},
    {TrayMenuId::MenuSettings, "quarvel_menu_settings"},
    {TrayMenuId::MenuAbout, "quarvel_menu_about"},
    {TrayMenuId::MenuCheckUpdate, "quarvel_menu_check_update"},
    {TrayMenuId::MenuWebsite, "quarvel_menu_website"},
}};

// What the menu actions need besides the application: how to open a web address.
struct TrayActions {
  // May be empty; open_url then uses the platform's own opener.
  UrlOpener open_url;
};

void open_url(const shell::AppHandle& app, const std::string& url) {
  // Both checks are needed: the state is absent until setup has run, and the opener inside it may
  // be unset.
  if (auto actions = app.try_state<TrayActions>(); actions && actions->open_url) {
    actions->open_url(url);
    return;
  }
  (void)platform::native_opener().open_url(url);
}

// Shows the main window and, when that worked, tells the front end which menu action it was.
void show_then_emit(const shell::AppHandle& app, const char* event) {
  // If the window can't be shown, the event is dropped as well.
  if (!windows::show_window(app, windows::QuarvelWindow::Main)) return;
  (void)app.emit(event, nullptr);
}

}  // namespace

std::string_view locale_code(SupportedLocale locale) {
  return kCodes[static_cast<std::size_t>(locale)];
}

std::string_view locale_name(SupportedLocale locale) {
  constexpr std::array<std::string_view, 4> names = {"En", "Zh", "Tw", "Ja"};
  return names[static_cast<std::size_t>(locale)];
}

shell::Result<SupportedLocale> locale_from_json(const shell::Json& value) {
  // The accepted position in kCodes is the enum value, so "zh" gives index 1 and then Zh. A value
  // that isn't one of the codes comes back as an error.
  auto index = shell::args::unit_variant(value, kCodes);
  if (!index) return std::unexpected(index.error());
  return static_cast<SupportedLocale>(*index);
}

SupportedLocale current_locale(const shell::AppHandle& app) {
  auto state = app.try_state<LocaleState>();
  // Falls back to English while no locale state is managed, that is, before the plugin's setup.
  return state ? state->get() : SupportedLocale::En;
}

std::string_view menu_id_text(TrayMenuId id) {
  for (const auto& [known, text] : kMenuIds)
    if (known == id) return text;
  // An id without a table row yields an empty view, not an error.
  return {};
}

std::optional<TrayMenuId> parse_menu_id(std::string_view text) {
  for (const auto& [id, known] : kMenuIds)
    if (known == text) return id;
  return std::nullopt;
}

shell::Result<shell::MenuItem> build_menu_item(const shell::AppHandle& app, TrayMenuId id,
                                               std::string label, bool enabled,
                                               std::optional<std::string_view> accelerator) {
  (void)app;
  // The item carries the same text that parse_menu_id looks up later, which is how a click finds
  // its way back to the enum.
  return shell::make_menu_item(std::string(menu_id_text(id)), std::move(label), enabled,
                               accelerator);
}

shell::Result<shell::Menu> build_tray_menu(const shell::AppHandle& app, SupportedLocale locale) {
  const Labels& labels = kLabels[static_cast<std::size_t>(locale)];
  struct Entry {
    // When this is empty the label is null, so it must be tested before the label is read.
    std::optional<TrayMenuId> id;  // none: a separator
    const char* label;
    std::optional<std::string_view> accelerator;
  };
  // Array order is the order on screen: five items and two separators.
  const std::array<Entry, 7> entries = {{
      {TrayMenuId::TrayOpen, labels.open, std::nullopt},
      {std::nullopt, nullptr, std::nullopt},
      {TrayMenuId::MenuSettings, labels.settings, "CmdOrCtrl+,"},
      {TrayMenuId::TrayCheckUpdate, labels.check_update, std::nullopt},
      {std::nullopt, nullptr, std::nullopt},
      {TrayMenuId::TrayAbout, labels.about, std::nullopt},
      {TrayMenuId::TrayQuit, labels.quit, "cmd+q"},
  }};
  shell::Menu menu;
  for (const auto& entry : entries) {
    if (!entry.id) {
      menu.entries.emplace_back(shell::Separator{});
      continue;
    }
    auto item = build_menu_item(app, *entry.id, entry.label, true, entry.accelerator);
    // One failed item abandons the whole menu, so callers never receive a partial one.
    if (!item) return std::unexpected(item.error());
    menu.entries.emplace_back(std::move(*item));
  }
  return menu;
}

shell::Result<void> refresh_tray_menu(const shell::AppHandle& app, SupportedLocale locale) {
  auto tray = app.tray_by_id(kTrayId);
  // Having no tray counts as success, so set_locale still resolves in an application without one.
  if (!tray) return {};
  auto menu = build_tray_menu(app, locale);
  // The new menu is complete before the tray is touched, so a failed build leaves the old menu in
  // place.
  if (!menu) return std::unexpected(menu.error());
  return tray->set_menu(std::move(*menu));
}

// English is served from the bare origin and the other locales from a path with their code: Ja
// appends "/ja".
std::string website_address(SupportedLocale locale) {
  std::string address = build::kWebsiteOrigin;
  if (locale != SupportedLocale::En) address += "/" + std::string(locale_code(locale));
  return address;
}

void handle_menu_event(const shell::AppHandle& app, std::string_view id) {
  auto known = parse_menu_id(id);
  // Ids outside the table may belong to other menus, so they are logged at debug level and
  // otherwise ignored.
  if (!known) {
    log::debug(kExtTarget, "[Tray] Ignoring unmanaged menu event: " + std::string(id));
    return;
  }
  switch (*known) {
    case TrayMenuId::TrayOpen:
      (void)windows::show_window(app, windows::QuarvelWindow::Main);
      return;
    // Nothing is closed here: the exit is only requested through the event, and the window is not
    // brought up first.
    case TrayMenuId::TrayQuit:
      log::info(kExtTarget, "[Tray] Quit was requested from the tray; emitting app-request-exit");
      (void)app.emit("app-request-exit", nullptr);
      return;
    case TrayMenuId::TrayAbout:
    case TrayMenuId::MenuAbout:
      show_then_emit(app, "menu:show-about");
      return;
    case TrayMenuId::MenuSettings:
      show_then_emit(app, "menu:open-settings");
      return;
    case TrayMenuId::TrayCheckUpdate:
    case TrayMenuId::MenuCheckUpdate:
      show_then_emit(app, "menu:check-update");
      return;
    case TrayMenuId::MenuWebsite:
      // The locale is read at click time, so the page follows the latest set_locale.
      open_url(app, website_address(current_locale(app)));
      return;
  }
}

// True means the command was recognized and answered, even by a rejection. False leaves the invoke
// unanswered because the name is not one of ours.
bool trayv2_invoke_handler(shell::Invoke& invoke) {
  const std::string& name = invoke.command();
  if (name == "ping") {
    invoke.resolve("trayv2 pong");
    return true;
  }
  if (name == "get_locale") {
    invoke.resolve(std::string(locale_code(current_locale(invoke.app()))));
    return true;
  }
  if (name == "set_locale") {
    auto locale = shell::args::get<SupportedLocale>(invoke, "locale");
    if (!locale) {
      invoke.reject(locale.error());
      return true;
    }
    log::info(kLibTarget, "[Tray] Updating the tray locale: " + std::string(locale_name(*locale)));
    auto app = invoke.app();
    // Stored before the menu is rebuilt, so the new locale stays in force even when the refresh
    // fails and the command is rejected.
    if (auto state = app.try_state<LocaleState>()) state->set(*locale);
    if (auto refreshed = refresh_tray_menu(app, *locale); !refreshed) {
      invoke.reject(refreshed.error());
      return true;
    }
    invoke.resolve(nullptr);
    return true;
  }
  return false;
}

// Describes the commands for typed callers. Names and arguments are repeated by hand from
// trayv2_invoke_handler, so a change there needs one here.
shell::TypedRegistry trayv2_typed_registry() {
  shell::TypedType locale{.name = "SupportedLocale",
                          .kind = shell::TypedType::Kind::enumeration,
                          .documentation = " 支持的语言类型",
                          .module = "lib"};
  // Taken from kCodes, so the declared values are the very strings the decoder accepts.
  for (auto code : kCodes) locale.fields.push_back({.name = std::string(code)});
  return shell::TypedRegistry{
      .plugin = kPluginName,
      .commands =
          {
              {.name = "ping",
               .is_async = false,
               .result_type = "string",
               .documentation = " 测试命令"},
              {.name = "set_locale",
               .is_async = false,
               .arguments = {{"locale", "SupportedLocale"}},
               .result_type = "null",
               .documentation = " 设置语言并更新菜单"},
              {.name = "get_locale",
               .is_async = false,
               .result_type = "SupportedLocale",
               .error_type = {},
               .documentation = " 获取当前语言"},
          },
      .types = {std::move(locale)},
  };
}

shell::Result<shell::Plugin> trayv2_plugin_init(TrayOptions options) {
  shell::PluginSpec spec;
  spec.name = kPluginName;
  // The registry and options are owned by the closure, since setup runs after this function's
  // locals are gone.
  spec.setup = [registry = trayv2_typed_registry(),
                options = std::move(options)](const shell::AppHandle& app) -> shell::Result<void> {
    registry.mount_events(app);  // declares no events: nothing is recorded
    app.manage(std::make_shared<LocaleState>());
    // The opener is copied, not moved: captures are const inside a lambda that isn't mutable.
    app.manage(std::make_shared<TrayActions>(TrayActions{options.open_url}));
    return {};
  };
  spec.invoke_handler = trayv2_invoke_handler;
  return shell::Plugin::create(std::move(spec));
}

}  // namespace quarvel::trayv2
