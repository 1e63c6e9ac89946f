#pragma once

// The application's own commands: every command the front end invokes by a bare name, without
// a plugin prefix. The five quick ones are answered inside the handler; the module-window and
// user-agent commands run as tasks on the runtime and answer when their work is done.

#include "shell/ipc.h"

namespace quarvel::app {

// True when the name is one of the application's commands (it is then answered, now or later);
// false leaves the invocation unanswered for the shell's "not found" answer.
bool app_invoke_handler(shell::Invoke& invoke);

}  // namespace quarvel::app
