#pragma once

// The typed event registry shared by plugins through managed state: an event recorded under a
// plugin name goes out as "plugin:<plugin>:<event>".

#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace quarvel::shell {

class EventRegistry {
 public:
  void record(std::string_view plugin, std::string_view event);
  // Records several events of one plugin under one hold of the lock. A name recorded again
  // stays one record.
  void record(std::string_view plugin, std::span<const std::string> events);
  // The wire name of a recorded event; none when it was never recorded.
  std::optional<std::string> wire_name(std::string_view plugin, std::string_view event) const;

  // The registry managed by the application, created and managed on first use.
  static EventRegistry& of(const AppHandle& app);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::string, std::less<>> names_;  // "<plugin>\n<event>" -> wire name
};

// Emits a recorded event under its wire name; fails when it was never recorded.
[[nodiscard]] Result<void> emit_typed(const AppHandle& app, std::string_view plugin,
                                      std::string_view event, const Json& payload);
[[nodiscard]] Result<void> emit_typed_to(const AppHandle& app, std::string_view label,
                                         std::string_view plugin, std::string_view event,
                                         const Json& payload);

}  // namespace quarvel::shell
