#pragma once

// The misc plugin's typed event and its description for the front end's typed bindings.

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/json.h"
#include "shell/typed_registry.h"

namespace quarvel::misc {

inline constexpr std::string_view kPluginName = "misc";
inline constexpr std::string_view kWatchedPathChangedEvent = "watched-path-changed";

// Payload of the one event: the watch that saw the changes and what changed in one quiet window.
struct WatchedPathChanged {
  std::string watched_path;
  std::vector<std::string> changed_paths;  // sorted, no duplicates
};

shell::Json to_json(const WatchedPathChanged& event);

// Records the event under the plugin's name, so it goes out as "plugin:misc:watched-path-changed".
void record_events(const shell::AppHandle& app);

// Emits to every page and native listener under the recorded name.
[[nodiscard]] shell::Result<void> emit_watched_path_changed(const shell::AppHandle& app,
                                                            const WatchedPathChanged& event);

// The plugin's description: one command per entry of the dispatcher's table, in its order, the
// one event and the types they name.
const shell::TypedRegistry& misc_typed_registry();

}  // namespace quarvel::misc
