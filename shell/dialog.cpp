/*
 * Passes dialog requests to the backend as tasks posted to the application core.
 */
#include "shell/dialog.h"

#include <memory>
#include <utility>

#include "shell/app.h"
#include "shell/app_core.h"

namespace quarvel::shell {

void show_message_dialog(const AppHandle& app, MessageDialog dialog, MessageAnswer done) {
  const auto& core = app.core();
  // The task owns the core, dialog and callback, since the caller may have returned before it
  // runs; `mutable` lets the callback be moved out.
  core->post([core, dialog = std::move(dialog), done = std::move(done)]() mutable {
    core->backend->show_message_dialog(dialog, std::move(done));
  });
}

void show_file_dialog(const AppHandle& app, FileDialog dialog, FileAnswer done) {
  const auto& core = app.core();
  core->post([core, dialog = std::move(dialog), done = std::move(done)]() mutable {
    core->backend->show_file_dialog(dialog, std::move(done));
  });
}

}  // namespace quarvel::shell
