// Showing and creating the windows, their minimum sizes and the indicator's place, and the
// saved window geometry.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "log/log.h"
#include "plugins/windows/src/windows.h"
#include "shell/plugins/window_state.h"

namespace quarvel::windows {

namespace {

namespace fs = std::filesystem;
using shell::window_state::WindowStateStore;

// The product name, which both windows carry as their title.
constexpr const char* kTitle = "Tessivar";

// All three sizes are logical pixels: at a scale factor of 1.5 the main window's 1200 x 800 covers
// 1800 x 1200 physical ones. Keep kMainMinSize at or below kMainSize, or ensure_min_inner_size
// would resize a main window right after its creation.
constexpr shell::LogicalSize kMainSize{1200, 800};
constexpr shell::LogicalSize kMainMinSize{1000, 700};
constexpr shell::LogicalSize kIndicatorSize{280, 34};
// The indicator sits this far above the monitor's bottom edge.
constexpr double kIndicatorBottomGap = 50;

shell::LogicalSize min_size_of(QuarvelWindow window) {
  return window == QuarvelWindow::Main ? kMainMinSize : kIndicatorSize;
}

// Returning std::unexpected rather than a full Expected lets one helper serve functions that yield
// void and functions that yield a window.
std::unexpected<WindowsPluginError> shell_error(std::string text) {
  return std::unexpected(WindowsPluginError::from_shell(std::move(text)));
}

// Runs the shell requests in order; the first refusal ends it as a ShellError.
template <class... Steps>
[[nodiscard]] Expected<void> in_order(Steps&&... steps) {
  // It starts out as success, so the first step runs. Once a step fails, the fold passes over the
  // remaining ones and keeps that error; steps already carried out are not undone.
  shell::Result<void> result;
  ((result ? void(result = steps()) : void()), ...);
  if (!result) return shell_error(result.error());
  return {};
}

shell::Result<shell::Window> create(const shell::AppHandle& app, QuarvelWindow window,
                                    const std::optional<std::string>& query) {
  shell::WindowConfig config;
  config.label = std::string(window_label(window));
  std::string page = window == QuarvelWindow::Main ? "/main" : "/indicator";
  // The query is appended without any encoding, so the caller must supply it ready for use:
  // "tab=2" gives "/main?tab=2".
  if (query) page += "?" + *query;
  config.url = shell::WebviewUrl::app(std::move(page));
  config.title = kTitle;
  // Both windows start hidden, so the finishing steps and the placement happen before the user
  // sees anything; show_window makes them visible at the end.
  config.visible = false;
  if (window == QuarvelWindow::Main) {
    config.decorations = true;
    config.inner_size = kMainSize;
    config.min_inner_size = kMainMinSize;
  } else {
    config.transparent = true;
    config.decorations = false;
    config.always_on_top = true;
    config.skip_taskbar = true;
    // Keeps the indicator from taking the focus away from whatever the user is working in.
    config.focused = false;
  }
  return app.create_window(std::move(config));
}

// The order matters: the frame goes before the inner size is measured, and centering comes last
// because it depends on the final size.
[[nodiscard]] Expected<void> finish_main(const shell::Window& w) {
  if (auto r =
          in_order([&] { return w.set_decorations(false); }, [&] { return w.set_shadow(true); });
      !r)
    return r;
  if (auto r = ensure_min_inner_size(w, QuarvelWindow::Main); !r) return r;
  return in_order([&] { return w.center(); });
}

// Applies the indicator's traits to the live window, with size and minimum size equal. The
// position is left out because show_indicator works it out on every show.
[[nodiscard]] Expected<void> finish_indicator(const shell::Window& w) {
  return in_order(
      [&] { return w.set_resizable(false); }, [&] { return w.set_size(kIndicatorSize); },
      [&] { return w.set_min_size(kIndicatorSize); }, [&] { return w.set_decorations(false); },
      [&] { return w.set_shadow(false); }, [&] { return w.set_always_on_top(true); },
      [&] { return w.set_skip_taskbar(true); });
}

// A failed question about the minimized state ends the call here, whereas ensure_min_inner_size
// carries on after one.
[[nodiscard]] Expected<shell::Window> bring_main_forward(const shell::AppHandle& app,
                                                         const shell::Window& w) {
  auto minimized = w.is_minimized();
  if (!minimized) return shell_error(minimized.error());
  if (*minimized)
    if (auto r = w.unminimize(); !r) return shell_error(r.error());
  // Focus is asked before the show, so the window comes up as the active one.
  if (auto r = in_order([&] { return w.set_focus(); }, [&] { return w.show(); }); !r)
    return std::unexpected(r.error());
  // Reached only once the show has succeeded, so a failure on the way leaves the recorded
  // visibility as it was.
  record_main_window_visibility(app, true);
  return w;
}

// Placing comes before showing, so the indicator does not appear at an old spot and then jump.
// Doing it each time also picks up a changed monitor or scale factor.
[[nodiscard]] Expected<shell::Window> show_indicator(const shell::Window& w) {
  if (auto r = place_indicator(w); !r) return std::unexpected(r.error());
  if (auto r = w.show(); !r) return shell_error(r.error());
  return w;
}

}  // namespace

shell::LogicalSize default_inner_size(QuarvelWindow window) {
  return window == QuarvelWindow::Main ? kMainSize : kIndicatorSize;
}

// The query counts only when the window is created; a live window keeps the page it already has.
Expected<shell::Window> show_window(const shell::AppHandle& app, QuarvelWindow window,
                                    const std::optional<std::string>& query) {
  std::optional<shell::Window> live = window_label_of(app, window);
  if (!live) {
    auto created = create(app, window, query);
    if (!created) return shell_error(created.error());
    live = *created;
    // The finishing steps belong to creation alone. A window that was already live goes straight
    // to the last step, which new and live windows share.
    auto finished = window == QuarvelWindow::Main ? finish_main(*live) : finish_indicator(*live);
    if (!finished) return std::unexpected(finished.error());
  }
  return window == QuarvelWindow::Main ? bring_main_forward(app, *live) : show_indicator(*live);
}

Expected<void> place_indicator(const shell::Window& indicator) {
  auto monitor = indicator.current_monitor();
  if (!monitor) return shell_error(monitor.error());
  // The question itself worked, but the window is on no known monitor; this is the one error here
  // that does not come from the shell.
  if (!*monitor) return std::unexpected(WindowsPluginError::monitor_not_found());
  auto scale = indicator.scale_factor();
  if (!scale) return shell_error(scale.error());
  const shell::Monitor& m = **monitor;
  // The monitor's full size, taskbar included; its origin places the indicator on the monitor
  // the window is on rather than on the primary one.
  const double width = m.size.width / *scale;
  const double height = m.size.height / *scale;
  // Example: a 2880 x 1620 monitor at origin (1920, 0) with scale 1.5 is 1920 x 1080 logical. x =
  // 1280 + (1920 - 280) * 0.5 = 2100 and y = 0 + 1080 - 34 - 50 = 996.
  const shell::LogicalPosition place{
      m.position.x / *scale + (width - kIndicatorSize.width) * 0.5,
      m.position.y / *scale + height - kIndicatorSize.height - kIndicatorBottomGap};
  if (auto r = indicator.set_position(place); !r) return shell_error(r.error());
  return {};
}

Expected<void> ensure_min_inner_size(const shell::Window& window, QuarvelWindow identity) {
  const shell::LogicalSize minimum = min_size_of(identity);
  // A minimized window reports no useful size; a failed question is no reason to stop.
  if (auto minimized = window.is_minimized(); minimized && *minimized) return {};
  auto scale = window.scale_factor();
  if (!scale) return shell_error(scale.error());
  auto inner = window.inner_size();
  if (!inner) return shell_error(inner.error());
  // The shell reports physical pixels while the minimums are logical, so the division has to come
  // before the comparison.
  const double w = inner->width / *scale;
  const double h = inner->height / *scale;
  // Each side is raised on its own and never reduced. For the main window at scale 1.5, 1350 x
  // 1200 physical is 900 x 800 logical, and the target becomes 1000 x 800.
  const shell::LogicalSize target{std::max(minimum.width, w), std::max(minimum.height, h)};
  if (target.width <= w && target.height <= h) return {};
  log::info(
      kExtTarget,
      fmt::format("Clamped {} inner size from ({:.0f}, {:.0f}) to ({:.0f}, {:.0f}) logical px",
                  window_name(identity), w, h, target.width, target.height));
  if (auto r = window.set_size(target); !r) return shell_error(r.error());
  return {};
}

shell::Result<void> save_window_geometry(const shell::AppHandle& app) {
  auto store = app.try_state<WindowStateStore>();
  // A missing store is turned into an ordinary failure, so it passes through the same warning and
  // return as a failed save.
  shell::Result<void> saved =
      store ? app.run_on_main([&] {
        return store->save(app, shell::window_state::kSize | shell::window_state::kPosition);
      })
            : std::unexpected(std::string("the window-state store is not registered"));
  if (saved) {
    log::info(kExtTarget, "Saved the window state");
  } else {
    log::warn(kExtTarget, "Failed to save the window state: " + saved.error());
  }
  return saved;
}

// Only a failing config folder or the final size guard produces an error. A missing file or a
// missing window counts as success, and a failed restore is merely logged.
Expected<void> restore_window_geometry(const shell::AppHandle& app, QuarvelWindow window) {
  auto store = app.try_state<WindowStateStore>();
  const std::string file_name =
      store ? store->file_name() : std::string(shell::window_state::kDefaultFileName);
  auto folder = app.path().app_config_dir();
  if (!folder) return shell_error(folder.error());
  const fs::path file = *folder / file_name;
  std::error_code ec;
  const auto status = fs::status(file, ec);
  // Both tests are needed: fs::exists also accepts a status of unknown type, so without the error
  // check an unreadable file could pass as present.
  const bool exists = !ec && fs::exists(status);
  log::info(kExtTarget, fmt::format("Resolved the window state file metadata: "
                                    "file_name=Some(\"{}\"), exists={}",
                                    file.filename().string(), exists));
  if (!exists) {
    log::info(kExtTarget, "Window state file not found; skipping restore");
    return {};
  }
  auto live = window_label_of(app, window);
  if (!live) return {};
  shell::Result<void> restored =
      store ? app.run_on_main([&] {
        return store->restore(*live, shell::window_state::kSize | shell::window_state::kPosition);
      })
            : std::unexpected(std::string("the window-state store is not registered"));
  if (restored) {
    log::info(kExtTarget, "Restored the window state");
  } else {
    log::warn(kExtTarget, "Failed to restore the window state: " + restored.error());
  }
  // Runs even after a failed restore, since the stored size may be below the minimum: a main
  // window saved at 800 x 600 comes back as 1000 x 700.
  return ensure_min_inner_size(*live, window);
}

}  // namespace quarvel::windows
