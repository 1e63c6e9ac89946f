#include "shell/backends/default_backend.h"

#include "log/log.h"
#include "shell/backends/headless/headless.h"

#if QUARVEL_HAVE_DESKTOP_BACKEND
#include "shell/backends/gtk/gtk_backend.h"
#endif

namespace quarvel::shell {

std::unique_ptr<Backend> create_default_backend() {
#if QUARVEL_HAVE_DESKTOP_BACKEND
  if (gtk_display_available()) {
    if (auto desktop = make_gtk_backend()) {
      log::info("quarvel_shell", "Using the desktop backend", {log::str("backend", "gtk")});
      return desktop;
    }
  }
  log::info("quarvel_shell", "No display could be opened; using the headless backend",
            {log::str("backend", "headless")});
#else
  log::info("quarvel_shell", "Built without a desktop backend; using the headless backend",
            {log::str("backend", "headless")});
#endif
  return headless::create();
}

}  // namespace quarvel::shell
