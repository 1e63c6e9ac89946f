#pragma once

// The trayv2 plugin: the tray's locale, the items of the tray menu and what each item does.

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/typed_registry.h"

namespace quarvel::trayv2 {

inline constexpr const char* kPluginName = "trayv2";
inline constexpr const char* kLibTarget = "trayv2::lib";
inline constexpr const char* kExtTarget = "trayv2::ext";
inline constexpr const char* kTrayId = "quarvel-tray";

// NOLINTNEXTLINE(readability-identifier-naming): these values keep their published names
enum class SupportedLocale { En, Zh, Tw, Ja };

std::string_view locale_code(SupportedLocale locale);  // "en", "zh", "tw", "ja"
std::string_view locale_name(SupportedLocale locale);  // "En", "Zh", "Tw", "Ja"
// A JSON string equal to one code, or an object with exactly one code member set to null.
[[nodiscard]] shell::Result<SupportedLocale> locale_from_json(const shell::Json& value);

// The tray locale, managed by the plugin; En at start.
class LocaleState {
 public:
  SupportedLocale get() const {
    std::shared_lock lock(mutex_);
    return locale_;
  }
  void set(SupportedLocale locale) {
    std::unique_lock lock(mutex_);
    locale_ = locale;
  }

 private:
  mutable std::shared_mutex mutex_;
  SupportedLocale locale_ = SupportedLocale::En;
};

// The current locale, En when the state is not managed.
SupportedLocale current_locale(const shell::AppHandle& app);

// NOLINTBEGIN(readability-identifier-naming): these values keep their published names
enum class TrayMenuId {
  TrayAbout,
  TrayOpen,
  TrayCheckUpdate,
  TrayQuit,
  MenuSettings,
  MenuAbout,
  MenuCheckUpdate,
  MenuWebsite,
};
// NOLINTEND(readability-identifier-naming)
std::string_view menu_id_text(TrayMenuId id);
std::optional<TrayMenuId> parse_menu_id(std::string_view text);

// An item whose id is the TrayMenuId's text. An accelerator that does not parse is dropped.
[[nodiscard]] shell::Result<shell::MenuItem> build_menu_item(
    const shell::AppHandle& app, TrayMenuId id, std::string label, bool enabled,
    std::optional<std::string_view> accelerator);

// The tray menu in a locale: open, separator, settings, check for updates, separator, about,
// quit.
[[nodiscard]] shell::Result<shell::Menu> build_tray_menu(const shell::AppHandle& app,
                                                         SupportedLocale locale);

// Replaces the menu of the tray "quarvel-tray" with one in `locale`; nothing without a tray.
[[nodiscard]] shell::Result<void> refresh_tray_menu(const shell::AppHandle& app,
                                                    SupportedLocale locale);

// The product web site for a locale: the origin, then "/zh", "/tw" or "/ja" (nothing for En).
std::string website_address(SupportedLocale locale);

// Opens a web address with the desktop's default handler.
using UrlOpener = std::function<void(const std::string& url)>;

// Acts on a chosen menu item, identified by its id text.
void handle_menu_event(const shell::AppHandle& app, std::string_view id);

bool trayv2_invoke_handler(shell::Invoke& invoke);

struct TrayOptions {
  UrlOpener open_url;  // null: the desktop's default handler
};

// The plugin's description for the front end's typed bindings: its three commands and
// SupportedLocale; no events.
shell::TypedRegistry trayv2_typed_registry();

[[nodiscard]] shell::Result<shell::Plugin> trayv2_plugin_init(TrayOptions options = {});

}  // namespace quarvel::trayv2
