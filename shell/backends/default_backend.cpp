#include "shell/backends/default_backend.h"

#include "log/log.h"
#include "platform/environment.h"
#include "shell/backends/headless/headless.h"

#if QUARVEL_HAVE_DESKTOP_BACKEND
#include "shell/backends/gtk/gtk_backend.h"
#endif

namespace quarvel::shell {

Result<std::unique_ptr<Backend>> create_default_backend() {
  const auto x11 = platform::get_env("DISPLAY").value_or("");
  const auto wayland = platform::get_env("WAYLAND_DISPLAY").value_or("");
  if (x11.empty() && wayland.empty()) {
    log::info("quarvel_shell", "No display is configured; using the headless backend",
              {log::str("backend", "headless")});
    return headless::create();
  }
#if QUARVEL_HAVE_DESKTOP_BACKEND
  if (auto desktop = make_gtk_backend()) {
    log::info("quarvel_shell", "Using the desktop backend", {log::str("backend", "gtk")});
    return desktop;
  }
  // Running without windows here would be invisible, and as the running instance it would
  // swallow every later start; better to say so and stop.
  return std::unexpected("a display is configured (DISPLAY=\"" + x11 + "\", WAYLAND_DISPLAY=\"" +
                         wayland + "\") but cannot be opened");
#else
  log::info("quarvel_shell", "Built without a desktop backend; using the headless backend",
            {log::str("backend", "headless")});
  return headless::create();
#endif
}

}  // namespace quarvel::shell
