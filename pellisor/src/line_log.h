#pragma once

#include <string_view>

#include "pellisor/src/context.h"

namespace quarvel::pellisor {

// Appends "<ms> method=<method> detail=<detail>" to logs/pellisor.log under the log home.
// Never fails and never reports: the log is a diagnostic aid, not part of any answer.
void append_log_line(std::string_view method, std::string_view detail, const HostContext& ctx);

}  // namespace quarvel::pellisor
