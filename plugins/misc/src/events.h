#pragma once

// The misc plugin's typed event and the descriptions of its commands, events and argument types
// from which the front end's typed bindings are generated. The descriptions do not change how a
// command runs.

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/json.h"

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
shell::Result<void> emit_watched_path_changed(const shell::AppHandle& app,
                                              const WatchedPathChanged& event);

// Types are written as the front end's bindings read them ("string", "boolean", "u64",
// "string[]", "Record<string, string>", "T | null", a named type).
struct ArgumentDescription {
  std::string name;  // the snake_case form of the JSON key
  std::string type;
};

struct CommandDescription {
  std::string name;
  bool is_async = true;
  std::vector<ArgumentDescription> arguments;
  std::string success_type;
  std::string error_type;
  std::string documentation;  // may be empty
};

struct FieldDescription {
  std::string name;
  std::string type;
  std::string documentation;
};

// A named structure (fields in order) or an untagged enumeration (variants in order, each
// with the type it carries).
struct TypeDescription {
  enum class Kind { structure, untagged_enum };
  std::string name;
  Kind kind = Kind::structure;
  std::vector<FieldDescription> fields;
  std::string documentation;
};

struct EventDescription {
  std::string name;          // the declared name, before the plugin prefix is added
  std::string payload_type;  // a TypeDescription name
};

// One description per command, in the order of the dispatcher's table.
const std::vector<CommandDescription>& misc_command_descriptions();
const std::vector<EventDescription>& misc_event_descriptions();
const std::vector<TypeDescription>& misc_type_descriptions();

}  // namespace quarvel::misc
