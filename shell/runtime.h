#pragma once

// The asynchronous runtime: an elastic pool of plain threads. A task that blocks for a long
// time (a lock held across a health wait, a blocking read) never delays another task, because
// a task that finds no idle worker gets a new thread. Idle workers retire after a keep-alive.
// Timers run on one timer thread that hands due tasks to the pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "shell/json.h"

namespace quarvel::shell {

using Task = std::move_only_function<void()>;
using TimerId = std::uint64_t;

struct RuntimeOptions {
  // Idle workers beyond `min_idle` retire after this long without work.
  std::chrono::milliseconds keep_alive{10'000};
  std::size_t min_idle = 0;
  // A safety ceiling against runaway spawning; far above any real load.
  std::size_t max_threads = 4096;
};

// `fn` as a task for a pool or a loop, with the future of its result. What `fn` returns or
// throws is the caller's to see through the future, not the thread's that ran it; a task
// dropped unrun breaks the promise, so a waiter learns that it never ran. `fn` and what it
// holds end with the task, on the thread that ran it (a packaged_task would keep them in the
// shared state until the waiter lets go of the future).
template <class F>
auto make_job(F fn) -> std::pair<Task, std::future<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  std::promise<R> promise;
  auto future = promise.get_future();
  Task task = [fn = std::move(fn), promise = std::move(promise)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise.set_value();
      } else {
        promise.set_value(fn());
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  };
  return {std::move(task), std::move(future)};
}

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // waits for running tasks; pending timers are dropped
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker thread. Never waits for another task to finish.
  void spawn(Task task);

  // Runs `fn` on a worker; the future holds its result. For blocking file and archive work.
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    auto [task, future] = make_job(std::move(fn));
    spawn(std::move(task));
    return std::move(future);
  }

  // Runs `task` on a worker once `delay` has passed. Cancelling after it started does nothing.
  TimerId spawn_after(std::chrono::milliseconds delay, Task task);
  bool cancel_timer(TimerId id);

  // Blocks the calling task; other tasks are unaffected (each task has its own thread).
  static void sleep_for(std::chrono::milliseconds delay);

  // Observability for tests and diagnostics.
  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the detached worker threads
};

// Hands the runtime to the shell. Accepted once per process; a second hand-over fails with
// "runtime already initialized" (also after the shell created its default one on first use).
[[nodiscard]] Result<void> set_runtime(std::shared_ptr<Runtime> runtime);

// The runtime handed to the shell, or a default one created on first use.
Runtime& runtime();
std::shared_ptr<Runtime> runtime_ptr();

}  // namespace quarvel::shell
