// A second start of an application with the single-instance plugin, for the two-process test.
// Environment: QUARVEL_TEST_SOCKET_DIR (the socket folder), QUARVEL_TEST_MARKER (a file the
// plugin after single-instance writes if it ever initialises), optionally QUARVEL_TEST_HOLD_MS
// (how long a start that became the running instance stays up), QUARVEL_TEST_ATTEMPTS and
// QUARVEL_TEST_PAUSE_BEFORE_BIND_MS.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "shell/app.h"
#include "shell/backends/headless/headless.h"
#include "shell/plugins/single_instance.h"

using namespace quarvel::shell;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  single_instance::Options options;
  options.args = args;
  options.socket_dir = std::getenv("QUARVEL_TEST_SOCKET_DIR");
  if (const char* pause = std::getenv("QUARVEL_TEST_PAUSE_BEFORE_BIND_MS")) {
    options.before_bind = [ms = std::atoi(pause)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
  }
  if (const char* attempts = std::getenv("QUARVEL_TEST_ATTEMPTS")) {
    options.attempts = std::atoi(attempts);
    options.retry_interval = std::chrono::milliseconds(20);
    options.ack_timeout = std::chrono::milliseconds(200);
  }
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
  if (!app) {
    std::cerr << app.error() << "\n";
    return 8;
  }
  if (const char* hold = std::getenv("QUARVEL_TEST_HOLD_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(hold)));
  }
  return 7;  // reached only when no running instance took the hand-over
}
