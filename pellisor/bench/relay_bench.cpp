// Relay round trips through the built host: browser frame in, WebSocket exchange with a
// loopback runtime, frame out. Each round trip opens a fresh runtime connection, as the host does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pellisor/tests/support/host_process.h"
#include "pellisor/tests/support/runtime_stub.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel::pellisor::testing::HostProcess;
using quarvel::pellisor::testing::RuntimeStub;

void BM_RelayRoundTrip(benchmark::State& state) {
  const fs::path home =
      fs::temp_directory_path() / ("pellisor-bench-" + std::to_string(::getpid()));
  fs::create_directories(home / "data" / "runtime" / "chrome");
  RuntimeStub runtime;
  std::ofstream(home / "data" / "runtime" / "chrome" / "connection.json")
      << json::array({1, 1, "bench", runtime.ws_url(), 0}).dump();
  {
    HostProcess host(PELLISOR_BINARY, {{"QUARVEL_HOME", home.string()}});
    const json message = {
        {"id", 1},
        {"method", "runtime.request"},
        {"params", {{"message", {{"type", "browser.native.poll"}, {"payload", {{"n", 1}}}}}}}};
    for (auto _ : state) {
      auto reply = host.call(message);
      if (reply["type"] != "response") {
        state.SkipWithError("relay failed");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations());
    host.finish();
  }
  fs::remove_all(home);
}
BENCHMARK(BM_RelayRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
