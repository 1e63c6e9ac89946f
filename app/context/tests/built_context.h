#pragma once

#include <stdexcept>

#include "app/context/app_context.h"

namespace quarvel::context::testing {

// The context as the program builds it, built once per test program.
inline const AppContext& built_context() {
  static const AppContext ctx = [] {
    auto built = build_app_context();
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }();
  return ctx;
}

}  // namespace quarvel::context::testing
