// Watching a generated tree of folders: the time to set the watch up, the memory it takes, and
// the delay from a file change to its event beyond the debounce.
//
//   watch_bench [folders]   (default 10000)

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "plugins/misc/src/watch.h"

namespace {

using Clock = std::chrono::steady_clock;

// The resident size now, not the peak. strtol starts after the six characters of the label, skips
// the blanks and stops at the unit. The result is 0 if no such line can be read.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const int folders = argc > 1 ? std::atoi(argv[1]) : 10000;
  quarvel::common::testing::TempDir dir("quarvel-watch-bench");
  const int per_level = 100;
  std::vector<fs::path> leaves;
  for (int i = 0; i < folders; ++i) {
    // Two levels of folders: number 1234 becomes d12/e34, so a top folder holds at most 100
    // leaves.
    fs::path p =
        dir / ("d" + std::to_string(i / per_level)) / ("e" + std::to_string(i % per_level));
    fs::create_directories(p);
    leaves.push_back(p);
  }

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Clock::time_point> events;
  quarvel::shell::Runtime runtime;
  quarvel::misc::WatchEnv env;
  env.spawn = [&](quarvel::shell::Task task) { runtime.spawn(std::move(task)); };
  env.emit = [&](const quarvel::misc::WatchedPathChanged&) -> quarvel::shell::Result<void> {
    // The callback may run on another thread than main, so the event list is touched only under
    // the mutex.
    std::lock_guard lock(mutex);
    events.push_back(Clock::now());
    arrived.notify_all();
    return {};
  };

  const long rss_before = rss_kib();
  const auto start = Clock::now();
  {
    // Lives in an inner block, so it is destroyed before the runtime, the mutex and the event list
    // that the callbacks in env refer to.
    quarvel::misc::WatchState state;
    constexpr std::uint64_t debounce_ms = 100;
    auto watching = quarvel::misc::watch_path_changes(state, dir.path().string(), debounce_ms, env);
    if (!watching) {
      std::fprintf(stderr, "%s\n", watching.error().c_str());
      return 1;
    }
    const double setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const long rss_after = rss_kib();

    std::vector<double> delays;
    for (int round = 0; round < 20; ++round) {
      const auto changed = Clock::now();
      // Steps of 487 spread the changes over the tree: with 10000 leaves, round 1 writes in leaf
      // 487 (d4/e87) and round 2 in leaf 974 (d9/e74). The temporary stream closes at the end of
      // the statement, so the data is written before the wait starts.
      std::ofstream(leaves[static_cast<std::size_t>(round * 487) % leaves.size()] / "f") << round;
      std::unique_lock lock(mutex);
      // Round 0 needs one event, round 1 two, and so on. The predicate also sees an event that
      // came before the wait began; after five seconds without one the run fails.
      if (!arrived.wait_for(lock, std::chrono::seconds(5),
                            [&] { return events.size() > static_cast<std::size_t>(round); }))
        return 1;
      // The lock is still held while the list is read. An event 103 ms after the change counts as
      // 3 ms.
      delays.push_back(std::chrono::duration<double, std::milli>(events.back() - changed).count() -
                       debounce_ms);
    }
    // Sorting puts the median at index 10 of 20 and the maximum last.
    std::sort(delays.begin(), delays.end());
    // By default 10000 leaves, their 100 parents and the root: 10101.
    std::printf("folders watched: %d\n", folders + folders / per_level + 1);
    std::printf("set-up: %.1f ms\n", setup_ms);
    std::printf("memory: %ld KiB more resident after set-up\n", rss_after - rss_before);
    std::printf("change -> event beyond the %llu ms debounce: median %.2f ms, max %.2f ms\n",
                static_cast<unsigned long long>(debounce_ms), delays[delays.size() / 2],
                delays.back());
  }
  return 0;
}
