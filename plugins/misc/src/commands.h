#pragma once

// The misc plugin's command dispatcher: it matches the bare command name against its table,
// answers set_prevent_system_sleep on the delivering thread, and starts every other command as
// a task on the runtime, which decodes the arguments, runs the body (file and archive work on
// the blocking pool) and answers.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/args.h"
#include "shell/ipc.h"
#include "shell/typed_registry.h"

namespace quarvel::misc {

// Handled (true) when the name is one of the table's; it never fails.
bool misc_invoke_handler(shell::Invoke& invoke);

// The command names, in table order.
std::span<const std::string_view> misc_command_names();
// The commands as the front end's typed bindings describe them, in table order.
std::vector<shell::TypedCommand> misc_command_descriptions();

// The argument of ga_track_event.
using GaParamValue = std::variant<std::string, double, bool>;
struct GaTrackEventRequest {
  std::string name;
  std::map<std::string, GaParamValue> params;
};

}  // namespace quarvel::misc

namespace quarvel::shell::args {

template <>
struct Decoder<misc::GaParamValue> {
  [[nodiscard]] static Result<misc::GaParamValue> decode(const Json& v);
};
template <>
struct Decoder<misc::GaTrackEventRequest> {
  [[nodiscard]] static Result<misc::GaTrackEventRequest> decode(const Json& v);
};

}  // namespace quarvel::shell::args
