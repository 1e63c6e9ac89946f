/*
 * Maps pairs of plugin and event to the names events are sent under, and emits only pairs recorded
 * beforehand. Both emit functions fetch the application's one registry, look the name up and fail
 * if it is absent, so recording has to come first. Lookups share the lock, while recording takes
 * it alone.
 */
#include "shell/event_registry.h"

#include <mutex>

namespace quarvel::shell {

namespace {
// The separator keeps pairs apart: without it, "ab" with "c" and "a" with "bc" would share the key
// "abc".
std::string key_of(std::string_view plugin, std::string_view event) {
  return std::string(plugin) + '\n' + std::string(event);
}
std::mutex g_registry_create;
}  // namespace

void EventRegistry::record(std::string_view plugin, std::string_view event) {
  const std::string name(event);
  record(plugin, std::span(&name, 1));
}

void EventRegistry::record(std::string_view plugin, std::span<const std::string> events) {
  std::unique_lock lock(mutex_);
  for (const auto& event : events)
    names_.insert_or_assign(key_of(plugin, event), "plugin:" + std::string(plugin) + ":" + event);
}

std::optional<std::string> EventRegistry::wire_name(std::string_view plugin,
                                                    std::string_view event) const {
  std::shared_lock lock(mutex_);
  auto it = names_.find(key_of(plugin, event));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

EventRegistry& EventRegistry::of(const AppHandle& app) {
  // Looking and creating happen under one lock, so two first callers can't each make a registry.
  std::lock_guard lock(g_registry_create);
  if (auto r = app.try_state<EventRegistry>()) return *r;
  app.manage(std::make_shared<EventRegistry>());
  return app.state<EventRegistry>();
}

Result<void> emit_typed(const AppHandle& app, std::string_view plugin, std::string_view event,
                        const Json& payload) {
  auto name = EventRegistry::of(app).wire_name(plugin, event);
  if (!name) return std::unexpected("event `" + std::string(event) + "` is not recorded");
  return app.emit(*name, payload);
}

Result<void> emit_typed_to(const AppHandle& app, std::string_view label, std::string_view plugin,
                           std::string_view event, const Json& payload) {
  auto name = EventRegistry::of(app).wire_name(plugin, event);
  if (!name) return std::unexpected("event `" + std::string(event) + "` is not recorded");
  return app.emit_to(label, *name, payload);
}

}  // namespace quarvel::shell
