// Times the desktop backend: invoke round trips from page script to a native command and back,
// and the time from process start to the main page's load-finished report. Measured the way
// bench/webkit_floor measures the bare web view, so the two compare: each round trip is the time
// between two arrivals of the page's calls on the native side. With a second argument it stays
// idle that many seconds after printing "idle", so that its memory can be read. It also prints
// the CPU time of all its processes per call.
// Run under a display: xvfb-run -a quarvel_gtk_bench [calls] [idle seconds]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/tree_cpu.h"
#include "shell/app.h"
#include "shell/backends/gtk/gtk_backend.h"

using namespace quarvel::shell;
using Clock = std::chrono::steady_clock;

namespace {

const auto g_start = Clock::now();

double ms_since(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

constexpr std::string_view kPage = R"(<!doctype html><html><body>bench<script>
const ipc = window.__QUARVEL_IPC__;
(async () => {
  for (let i = 0; i < 200; i++) await ipc.invoke("plugin:bench|warm", {});
  for (let i = 0; ; i++) await ipc.invoke("plugin:bench|echo", { i });
})();
</script></body></html>)";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 5000;
  const int idle_seconds = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  auto backend = make_gtk_backend();
  if (!backend) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 2;
  }
  auto context = std::make_shared<StandInContext>();
  context->memory_assets().put("/main", {{kPage.begin(), kPage.end()}, "text/html", {}});

  std::vector<Clock::time_point> arrivals;
  arrivals.reserve(static_cast<std::size_t>(calls) + 1);
  double load_ms = -1;
  double cpu_at_first_ms = 0;
  PluginSpec spec{.name = "bench"};
  spec.invoke_handler = [&](Invoke& inv) {
    if (inv.command() == "warm") {
      inv.resolve(nullptr);
      return true;
    }
    if (inv.command() != "echo") return false;
    if (arrivals.size() > static_cast<std::size_t>(calls)) return true;  // done: left waiting
    if (arrivals.empty()) cpu_at_first_ms = bench_tree_cpu_ms();
    arrivals.push_back(Clock::now());
    if (arrivals.size() <= static_cast<std::size_t>(calls)) {
      inv.resolve(inv.args());
      return true;
    }
    std::vector<double> trips;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
      trips.push_back(ms_since(arrivals[i - 1], arrivals[i]));
    std::printf("start_to_load_finished_ms %.1f\n", load_ms);
    std::printf("ipc_roundtrip_mean_ms %.4f over %d calls\n",
                ms_since(arrivals.front(), arrivals.back()) / calls, calls);
    std::printf("ipc_roundtrip_median_ms %.4f\n", percentile(trips, 0.5));
    std::printf("ipc_roundtrip_p99_ms %.4f\n", percentile(trips, 0.99));
    std::printf("ipc_cpu_ms_per_call %.4f\n", (bench_tree_cpu_ms() - cpu_at_first_ms) / calls);
    if (idle_seconds > 0) {
      std::printf("idle\n");
      std::fflush(stdout);
      std::thread([app = inv.app(), idle_seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        app.exit(0);
      }).detach();
    } else {
      std::fflush(stdout);
      inv.app().exit(0);
    }
    return true;
  };
  Builder b;
  b.backend(std::move(backend)).handle_signals(true).plugin(*Plugin::create(spec));
  b.on_page_load([&](const Webview& v, const PageLoadEvent& e) {
    if (v.label() == "main" && e.kind == PageLoadEvent::Kind::finished && load_ms < 0)
      load_ms = ms_since(g_start, Clock::now());
  });
  b.setup([](App& app) -> Result<void> {
    WindowConfig c;
    c.label = "main";
    c.url = WebviewUrl::app("/main");
    auto w = app.handle().create_window(c);
    if (!w) return std::unexpected(w.error());
    return {};
  });
  auto app = b.build(context);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  return app->run({});
}
