#pragma once

#include "pellisor/src/context.h"

namespace quarvel::pellisor {

// The host's whole run: console lines on `err_fd`, frames on `in_fd` and `out_fd`.
// Gives the process exit code: 0 at the end of input, 1 after a read or write failure.
int run_host(int in_fd, int out_fd, int err_fd, const HostContext& ctx);

}  // namespace quarvel::pellisor
