// The set-up hook. Everything here needs a running loop or a resolved data folder, which is why
// it waits until set-up rather than happening while the application is built.
#include <filesystem>
#include <system_error>

#include "app/build_facts.h"
#include "app/commands.h"
#include "app/ext.h"
#include "app/lib.h"
#include "app/logging/logging.h"
#include "common/text.h"
#include "log/log.h"
#include "platform/path_text.h"
#include "plugins/misc/src/system_info.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/deep_link.h"

namespace quarvel::app {

namespace fs = std::filesystem;

extern const std::uint8_t tray_icon_png[];
extern const std::size_t tray_icon_png_size;

namespace {

std::string path_text(const fs::path& path) {
  return platform::utf8_from_path(path);
}

}  // namespace

shell::Result<void> app_setup(shell::App& app) {
  const shell::AppHandle handle = app.handle();
  const misc::SystemInfo system = misc::collect_system_info();

  const auto paths = handle.path();
  const auto app_data = paths.app_data_dir();
  fs::path log_dir;
  std::error_code folder_error;
  if (app_data) {
    log_dir = *app_data / "logs";
  } else if (auto temp = paths.temp_dir()) {
    log_dir = *temp / "Quarvel" / "logs";
  } else {
    // No folder to write to at all: the console alone gets the records.
    folder_error = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (!folder_error) fs::create_directories(log_dir, folder_error);
  init_logging(log_dir);
  // Without its folder the application still runs, logging to the console alone.
  if (folder_error)
    log::error(
        kLibTarget, "Failed to create the log folder",
        {log::field("log_dir", path_text(log_dir)), log::field("error", folder_error.message())});

  log::info(kLibTarget, kStartBanner);
  const auto& package = handle.config().package;
  log::info(kLibTarget, "Application bootstrap context",
            {
                log::field("app_name", package.name),
                log::field("app_version", package.version),
                log::field("crate_name", package.crate_name),
                log::field("build_timestamp", build_facts::kTimestamp),
                log::field("build_git_commit", build_facts::kGitCommit),
                log::field("build_git_branch", build_facts::kGitBranch),
                log::field("build_git_dirty", build_facts::kGitDirty),
                log::str("build_profile", build_facts::kProfile),
                log::field("target_os", system.platform),
                log::field("system_name", system.os_name),
                log::field("os_version", system.os_version),
                log::field("cpu_arch", system.cpu_arch),
                log::field("target_arch", system.target_arch),
                log::field("host_name", system.host_name),
                log::field("os_locale", system.os_locale),
                log::field("os_timezone", system.os_timezone),
                log::field("app_data_dir", app_data ? path_text(*app_data) : "Unavailable"),
                log::field("log_dir", path_text(log_dir)),
            });

  // Deep links. The listener holds the application weakly: it lives inside it.
  handle.state<shell::deep_link::DeepLink>().on_open_url(
      [weak = shell::WeakAppHandle(handle)](const shell::Event& event) {
        auto app = weak.lock();
        if (!app) return;
        auto urls = parse_deep_link_payload(event.payload);
        if (!urls) return;
        for (const auto& url : *urls) handle_deep_link(*app, url);
      });

  // The tray. Without it the application still runs; the failure is logged.
  auto tray = [&]() -> shell::Result<void> {
    auto menu = trayv2::build_tray_menu(handle, trayv2::current_locale(handle));
    if (!menu) return std::unexpected(menu.error());
    auto image = shell::Image::from_png({tray_icon_png, tray_icon_png_size});
    if (!image) return std::unexpected(image.error());
    shell::TrayIconConfig config;
    config.id = trayv2::kTrayId;
    config.icon = std::move(*image);
    config.tooltip = "Quarvel";
    config.menu = std::move(*menu);
    config.menu_on_left_click = false;
    config.icon_as_template = false;
    // The application's own menu handler already hears every menu event, the tray's included;
    // giving it to the tray as well would act on each click twice.
    config.on_tray_icon_event = on_tray_icon_event;
    auto created = handle.create_tray(std::move(config));
    if (!created) return std::unexpected(created.error());
    return {};
  }();
  if (!tray)
    log::error(kLibTarget, "Failed to create the tray icon", {log::field("error", tray.error())});

  (void)handle.state<shell::autostart::Autostart>().disable();

  handle.spawn([handle] {
    log::Span span(log::Level::info, kExtTarget, "setup_local_ai");
    if (auto ready = setup_local_ai(handle); !ready)
      log::error(kExtTarget, "Local AI set-up failed", {log::field("error", ready.error())});
  });
  return {};
}

}  // namespace quarvel::app
