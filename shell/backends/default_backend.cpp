#include "shell/backends/default_backend.h"

#include "shell/backends/headless/headless.h"

namespace quarvel::shell {

std::unique_ptr<Backend> create_default_backend() {
  return headless::create();
}

}  // namespace quarvel::shell
