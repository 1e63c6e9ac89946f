/*
 * Passes a plugin's declared event names, in order and without payload types, to the application's
 * event registry.
 */
#include "shell/typed_registry.h"

#include "shell/event_registry.h"

namespace quarvel::shell {

void TypedRegistry::mount_events(const AppHandle& app) const {
  std::vector<std::string> names;
  names.reserve(events.size());
  for (const auto& event : events) names.push_back(event.name);
  EventRegistry::of(app).record(plugin, names);
}

}  // namespace quarvel::shell
