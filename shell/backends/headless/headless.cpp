/*
 * Builds the in-memory backend and hands it out as a plain Backend, options moved in.
 */
#include "shell/backends/headless/headless.h"

#include "shell/backends/headless/headless_backend.h"

namespace quarvel::shell::headless {

std::unique_ptr<Backend> create(Options options) {
  return std::make_unique<HeadlessBackend>(std::move(options));
}

}  // namespace quarvel::shell::headless
