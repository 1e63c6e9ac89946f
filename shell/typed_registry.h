#pragma once

// How a plugin describes itself to the front end's typed bindings: its commands with their
// JSON arguments and results, its typed events with their payloads, and the types those name.
// The description does not change how a command runs; only its events take effect, once they
// are mounted into the application's event registry.
//
// Types are written as the bindings read them: "string", "boolean", "u16", "u64", "f64",
// "string[]", "Record<string, string>", "T | null", "null" for no value, or a described name.

#include <string>
#include <vector>

#include "shell/app.h"

namespace quarvel::shell {

struct TypedArgument {
  std::string name;  // as the description lists it; commands read their camelCase JSON key
  std::string type;
  bool optional = false;  // may be missing or null
};

struct TypedCommand {
  std::string name;
  bool is_async = true;  // false: answered inside the command handler
  std::vector<TypedArgument> arguments;
  std::string result_type;
  std::string error_type = "string";  // empty: the command cannot fail
  std::string documentation;          // may be empty
};

// A field of a structure, or a variant of an enumeration with the type it carries (empty for a
// variant that carries nothing).
struct TypedField {
  std::string name;
  std::string type;
  std::string documentation;
  bool optional = false;  // a field that may be left out
};

struct TypedType {
  enum class Kind {
    structure,      // fields in order
    enumeration,    // unit variants, written as their names
    untagged_enum,  // variants written as the value they carry
    tagged_enum,    // variants written as {tag: name, content: value}
  };
  std::string name;
  Kind kind = Kind::structure;
  std::vector<TypedField> fields;
  std::string documentation;
  std::string module;   // where the type is declared, when the description says
  std::string tag;      // tagged_enum only
  std::string content;  // tagged_enum only
};

struct TypedEvent {
  std::string name;  // the declared name, before the plugin prefix is added
  std::string payload_type;
};

// One plugin's description.
struct TypedRegistry {
  std::string plugin;
  std::vector<TypedCommand> commands;
  std::vector<TypedEvent> events;
  std::vector<TypedType> types;

  // Records the events under the plugin's name in the application's event registry, shared by
  // all plugins, so that they go out as "plugin:<plugin>:<event>".
  void mount_events(const AppHandle& app) const;
};

}  // namespace quarvel::shell
