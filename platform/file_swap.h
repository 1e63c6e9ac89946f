#pragma once

// Swapping two entries of one file system in a single step, so that neither path is ever
// missing in between: a crash leaves either both as they were or both exchanged.

#include <string>

namespace quarvel::platform {

// Exchanges the entries at `a` and `b`, which must both exist on the same file system; they
// may be of different kinds (file, folder, link). Answers 0 or an errno value; ENOTSUP,
// EINVAL or ENOSYS mean the system or file system offers no such exchange and the caller must
// fall back on something else.
int exchange_entries(const std::string& a, const std::string& b);

// False where the system has no such exchange at all, so that callers need not prepare for one
// that cannot happen; true does not promise that every file system offers it.
bool exchange_supported();

}  // namespace quarvel::platform
