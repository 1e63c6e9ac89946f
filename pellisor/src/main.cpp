#include <cstdlib>
#include <string>

#include "pellisor/src/host.h"
#include "platform/environment.h"
#include "platform/std_streams.h"

int main() {
  // Frames are bytes: no line-end translation on Windows; and a browser that closes its end of
  // the pipe must give a write error, not kill the host.
  quarvel::platform::use_binary_standard_streams();
  quarvel::pellisor::HostContext ctx;
#ifdef PELLISOR_TEST_HOOKS
  // Only the test host built beside pellisor honours this, so a silent runtime can be tested
  // without waiting 20 s.
  if (const auto ms = quarvel::platform::get_env("PELLISOR_TEST_IO_TIMEOUT_MS")) {
    const auto timeout = std::chrono::milliseconds(std::strtoul(ms->c_str(), nullptr, 10));
    ctx.timeouts.read = timeout;
    ctx.timeouts.write = timeout;
  }
#endif
  return quarvel::pellisor::run_host(0, 1, 2, ctx);
}
