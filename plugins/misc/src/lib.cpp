/*
 * Puts the plugin together and ties its state to the application's life: set-up hands over the
 * shared state objects, and the exit step looks one of them up again to give back what it holds.
 */
#include "plugins/misc/src/lib.h"

#include <utility>

#include "plugins/misc/src/commands.h"
#include "plugins/misc/src/events.h"

namespace quarvel::misc {

shell::Result<shell::Plugin> misc_plugin_init() {
  shell::PluginSpec spec;
  spec.name = std::string(kPluginName);
  spec.invoke_handler = misc_invoke_handler;
  spec.setup = misc_plugin_setup;
  return shell::Plugin::create(std::move(spec));
}

shell::Result<void> misc_plugin_setup(const shell::AppHandle& app) {
  record_events(app);
  app.manage(std::make_shared<WatchState>());
  app.manage(std::make_shared<PowerSleepState>());
  return {};
}

void release_power_request_on_exit(const shell::AppHandle& app) {
  auto slot = app.try_state<PowerSleepState>();
  if (!slot) return;
  // Cleared under the lock, so no command sets a new request in between.
  std::lock_guard lock(slot->mutex);
  // Emptying the slot first means a second call finds nothing to clear.
  auto held = std::exchange(slot->held, std::nullopt);
  if (held && held->clear) (void)held->clear();
}

}  // namespace quarvel::misc
