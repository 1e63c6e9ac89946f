// Saves the sign-in store through the shell's dispatch in a loop, for the test that kills it in
// the middle of a write. Arguments: the test's folder, where it creates "writer.ready" after its
// first save, and the application's identifier, which names its data folder. It gives up by
// itself after a minute (code 8), so a test that failed to kill it leaves nothing running.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/path_text.h"
#include "shell/plugins/store.h"
#include "shell/tests/fixture.h"

using namespace quarvel::shell;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  testing::TestApp t;
  auto config = StandInContext::default_config();
  config.identifier = argv[2];
  t.context = std::make_shared<StandInContext>(config);
  Builder builder;
  builder.plugin(store::init());
  if (!t.build(std::move(builder))) return 3;
  t.open("main");
  auto rid = t.driver->invoke_wait("main", "plugin:store|load",
                                   Json{{"path", "auth.json"}, {"options", {{"autoSave", false}}}});
  if (!rid) return 4;
  const std::string padding(256 * 1024, 'p');
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (long i = 0;; ++i) {
    if (std::chrono::steady_clock::now() > give_up) return 8;
    // A refused change would leave the loop saving the same data: the test would then kill a
    // writer that no longer writes anything new.
    if (!t.driver->invoke_wait(
            "main", "plugin:store|set",
            Json{{"rid", *rid}, {"key", "token"}, {"value", "t-" + std::to_string(i)}}))
      return 6;
    if (!t.driver->invoke_wait(
            "main", "plugin:store|set",
            Json{{"rid", *rid}, {"key", "profile"}, {"value", {{"i", i}, {"padding", padding}}}}))
      return 7;
    if (!t.driver->invoke_wait("main", "plugin:store|save", Json{{"rid", *rid}})) return 5;
    if (i == 0)
      std::ofstream(quarvel::platform::path_from_utf8(argv[1]) / "writer.ready") << "saved";
  }
}
