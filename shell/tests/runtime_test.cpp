/*
 * Checks the worker pool behind the shell: it adds threads while others are blocked, hands results
 * and exceptions back through futures, runs delayed tasks and lets idle threads go. Tasks capture
 * the test's local variables by reference, so those are declared before the Runtime and outlive
 * it.
 */
#include "shell/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>

namespace quarvel::shell {
namespace {

using namespace std::chrono_literals;

// A gate the blocked tasks wait on; opened by the test once it has seen what it needs.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock l(m);
    // The predicate covers both a spurious wake-up and a task that arrives after the gate was
    // opened, which then passes straight through.
    cv.wait(l, [&] { return open; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

TEST(Runtime, BlockedTasksDoNotStarveANewOne) {
  Gate gate;
  std::atomic<int> blocked{0};
  std::promise<void> ran;
  Runtime rt;
  for (int i = 0; i < 64; ++i)
    rt.spawn([&] {
      ++blocked;
      gate.wait();
    });
  rt.spawn([&] { ran.set_value(); });
  // Generous bound: the point is that it runs at all while 64 tasks hold their threads.
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  // The 64 blocked tasks each hold a thread and the last task needed one more, hence 65. The
  // checks before the release are non-fatal, because returning early would leave those tasks
  // waiting on a closed gate.
  EXPECT_GE(rt.thread_count(), 65u);
  gate.release();
}

TEST(Runtime, SpawnBlockingReturnsTheResult) {
  Runtime rt;
  EXPECT_EQ(rt.spawn_blocking([] { return 42; }).get(), 42);
  rt.spawn_blocking([] {}).get();
}

TEST(Runtime, WhatABlockingJobThrowsReachesItsCaller) {
  Runtime rt;
  auto f = rt.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  try {
    f.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk on fire") << "the job's own error, not a broken promise";
  }
  // A throwing job must not take the pool down with it.
  EXPECT_EQ(rt.spawn_blocking([] { return 7; }).get(), 7) << "the pool goes on";
}

TEST(Runtime, TimersFireAfterTheirDelayAndCanBeCancelled) {
  std::mutex m;
  std::vector<int> fired;
  std::latch both(2);
  Runtime rt;  // after what its tasks touch, so it is gone first
  auto push = [&](int v) {
    std::lock_guard l(m);
    fired.push_back(v);
  };
  auto start = std::chrono::steady_clock::now();
  rt.spawn_after(30ms, [&] {
    push(30);
    both.count_down();
  });
  rt.spawn_after(5ms, [&] {
    push(5);
    both.count_down();
  });
  auto cancelled = rt.spawn_after(10ms, [&] { push(99); });
  // Only the first cancel succeeds; repeating it with the same handle reports false.
  EXPECT_TRUE(rt.cancel_timer(cancelled));
  EXPECT_FALSE(rt.cancel_timer(cancelled));
  both.wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  std::lock_guard l(m);
  // Sorted because the case checks which timers fired, not their order.
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<int>{5, 30}));
}

TEST(Runtime, IdleWorkersRetire) {
  Runtime rt(RuntimeOptions{.keep_alive = 20ms});
  rt.spawn_blocking([] {}).get();
  // Polls for about a second at most (200 * 5 ms), well beyond the 20 ms keep-alive.
  for (int i = 0; i < 200 && rt.thread_count() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rt.thread_count(), 0u);
}

TEST(Runtime, HandedOverOnlyOnce) {
  (void)set_runtime(std::make_shared<Runtime>());  // may already be set by another test
  // Whoever set the first runtime, one is in place by now, so this call must fail.
  auto second = set_runtime(std::make_shared<Runtime>());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "runtime already initialized");
}

}  // namespace
}  // namespace quarvel::shell
