// Relay round trips through the built host: browser frame in, WebSocket exchange with a
// loopback runtime, frame out. Each round trip opens a fresh runtime connection, as the host does.
// The same round trips go through bench/relay_floor, a minimal relay that also reads the
// descriptor for every message, against the same stand-in runtime; the two take turns
// (repetitions interleaved at random) and the end of the run gives the ratio of their rates.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pellisor/tests/support/host_process.h"
#include "pellisor/tests/support/runtime_stub.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarvel::pellisor::testing::HostProcess;
using quarvel::pellisor::testing::RuntimeStub;

// One stand-in runtime and one home for every run, so both relays meet the same peer.
struct Shared {
  fs::path home = fs::temp_directory_path() / ("pellisor-bench-" + std::to_string(::getpid()));
  RuntimeStub runtime;
  Shared() {
    fs::create_directories(home / "data" / "runtime" / "chrome");
    std::ofstream(home / "data" / "runtime" / "chrome" / "connection.json")
        << json::array({1, 1, "bench", runtime.ws_url(), 0}).dump();
  }
  ~Shared() {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
};

Shared& shared() {
  static Shared instance;
  return instance;
}

void BM_Relay(benchmark::State& state, const char* binary) {
  HostProcess host(binary, {{"QUARVEL_HOME", shared().home.string()}});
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
BENCHMARK_CAPTURE(BM_Relay, pellisor, PELLISOR_BINARY)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Relay, floor, RELAY_FLOOR_BINARY)->UseRealTime()->MinTime(2.0);

// Prints as usual and keeps each repetition's round trips per second, in the order they ran.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.real_accumulated_time <= 0)
        continue;
      const double rate = static_cast<double>(run.iterations) / run.real_accumulated_time;
      const bool floor = run.run_name.function_name.find("/floor") != std::string::npos;
      (floor ? floor_ : ours_).push_back(rate);
    }
  }

  // Pairs the i-th repetition of each and gives the median of the pairs' ratios.
  void print_ratio() const {
    const std::size_t pairs = std::min(ours_.size(), floor_.size());
    if (pairs == 0) return;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < pairs; ++i) ratios.push_back(ours_[i] / floor_[i]);
    std::printf("pellisor / floor, round trips per second, per repetition:");
    for (double r : ratios) std::printf(" %.2f", r);
    std::sort(ratios.begin(), ratios.end());
    const double median =
        pairs % 2 == 1 ? ratios[pairs / 2] : (ratios[pairs / 2 - 1] + ratios[pairs / 2]) / 2;
    std::printf("\npellisor / floor, median of %zu: %.2fx\n", pairs, median);
  }

 private:
  std::vector<double> ours_;
  std::vector<double> floor_;
};

}  // namespace

int main(int argc, char** argv) {
  // Turns taken at random over several repetitions, unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  const auto given = [&](const char* flag) {
    return std::any_of(args.begin() + 1, args.end(),
                       [&](const char* a) { return std::string(a).starts_with(flag); });
  };
  if (!given("--benchmark_repetitions")) args.insert(args.begin() + 1, repetitions.data());
  if (!given("--benchmark_enable_random_interleaving"))
    args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
