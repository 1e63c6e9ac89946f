#pragma once

// Whether the tests run under Wine rather than on Windows, for the few cases Wine cannot show:
// Wine hands its prefix to the programs it runs, and only there do our programs end in ".exe".

#include "platform/environment.h"
#include "platform/process.h"

namespace quarvel::shell::testing {

inline bool under_wine() {
  return platform::executable_suffix() == ".exe" && platform::get_env("WINEPREFIX").has_value();
}

}  // namespace quarvel::shell::testing
