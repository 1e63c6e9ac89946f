// A second start of an application with the single-instance plugin, for the two-process test.
// Environment: QUARVEL_TEST_SOCKET_DIR (the socket folder), QUARVEL_TEST_MARKER (a file the
// plugin after single-instance writes if it ever initialises).

#include <cstdlib>
#include <fstream>

#include "shell/app.h"
#include "shell/backends/headless/headless.h"
#include "shell/plugins/single_instance.h"

using namespace quarvel::shell;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  single_instance::Options options;
  options.args = args;
  options.socket_dir = std::getenv("QUARVEL_TEST_SOCKET_DIR");
  PluginSpec later{.name = "later"};
  later.setup = [](const AppHandle&) -> Result<void> {
    std::ofstream(std::getenv("QUARVEL_TEST_MARKER")) << "initialised";
    return {};
  };
  AppConfig config = StandInContext::default_config();
  config.identifier = "dev.quarvel.single-instance-test";
  Builder b;
  b.backend(headless::create()).handle_signals(false);
  b.plugin(single_instance::init({}, options)).plugin(Plugin::create(later));
  auto app = b.build(std::make_shared<StandInContext>(config));
  return app ? 7 : 8;  // reached only when no running instance took the hand-over
}
