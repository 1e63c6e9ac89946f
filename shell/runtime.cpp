/*
 * Runs tasks on a pool of detached threads that grows when no idle worker is left for a task and
 * shrinks after a quiet period. Delayed tasks wait in an ordered map served by one timer thread,
 * which passes each due task to the same queue and runs none itself. One mutex guards the queue,
 * the timers and the counters. Destruction sets stopping, lets queued tasks finish, drops pending
 * timers and waits until the thread count is zero. A process-wide instance is set explicitly or
 * created on first use.
 */
#include "shell/runtime.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/thread.h"

namespace quarvel::shell {

// Shared ownership lets each detached thread hold the state it uses. A last worker still has to
// release the mutex after reporting its end, when the Runtime may already be gone.
struct Runtime::Impl : std::enable_shared_from_this<Runtime::Impl> {
  RuntimeOptions options;
  mutable std::mutex mutex;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<Task> queue;
  // Counts the workers and the timer thread, each from before its start until it is about to
  // return, so the destructor also waits for threads that have not run yet.
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;

  // Timers.
  std::condition_variable timer_cv;
  // Keyed by due time and then id, so the first element is the next to fire and equal times stay
  // distinct. timer_due maps an id back to its time; both maps must change together under the
  // mutex.
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, Task> timers;
  std::map<TimerId, std::chrono::steady_clock::time_point> timer_due;
  TimerId next_timer = 1;
  bool timer_thread_running = false;

  void worker() {
    std::unique_lock lock(mutex);
    for (;;) {
      while (queue.empty() && !stopping) {
        ++idle;
        bool woke =
            work_cv.wait_for(lock, options.keep_alive, [&] { return !queue.empty() || stopping; });
        --idle;
        // idle no longer includes this worker, so it leaves only if enough others remain. With
        // min_idle 2 and three idle workers, the first to time out sees 2 and ends; the next sees
        // 1 and waits again.
        if (!woke && queue.empty() && idle >= options.min_idle) {
          --threads;
          done_cv.notify_all();
          return;
        }
      }
      // Reached with an empty queue only when stopping; while tasks remain, workers keep taking
      // them even during shutdown.
      if (queue.empty()) {  // stopping and nothing left
        --threads;
        done_cv.notify_all();
        return;
      }
      Task task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A task must not take its worker down; errors are values inside tasks.
      }
      // Destroys the task's captures before the mutex is taken again, since a destructor among
      // them may call spawn.
      task = nullptr;
      lock.lock();
    }
  }

  void spawn(Task task) {
    std::unique_lock lock(mutex);
    queue.push_back(std::move(task));
    // Every queued task needs an idle worker of its own, else a new thread: a task never waits
    // behind one that blocks.
    if (queue.size() <= idle) {
      work_cv.notify_one();
      return;
    }
    if (threads >= options.max_threads) return;  // ceiling reached: queued for the next free one
    ++threads;
    lock.unlock();
    platform::start_detached_thread("runtime-worker",
                                    [self = shared_from_this()] { self->worker(); });
  }

  void timer_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (stopping) break;
      if (timers.empty()) {
        timer_cv.wait(lock);
        continue;
      }
      // A copy, because the wait releases the mutex and the timer may be cancelled meanwhile.
      // After each wake-up the loop looks at the first timer afresh, so an earlier one added
      // during the wait is honoured.
      auto due = timers.begin()->first.first;
      if (std::chrono::steady_clock::now() < due) {
        timer_cv.wait_until(lock, due);
        continue;
      }
      auto node = timers.extract(timers.begin());
      timer_due.erase(node.key().second);
      // spawn locks the same mutex. The extracted node belongs to this thread alone, so its task
      // can be moved out without the lock.
      lock.unlock();
      spawn(std::move(node.mapped()));
      lock.lock();
    }
    timer_thread_running = false;
    --threads;
    done_cv.notify_all();
  }
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
}

// Must not run on one of the pool's own threads: that thread would stay counted and the wait would
// never end.
Runtime::~Runtime() {
  std::unique_lock lock(impl_->mutex);
  impl_->stopping = true;
  impl_->timers.clear();
  impl_->timer_due.clear();
  impl_->work_cv.notify_all();
  impl_->timer_cv.notify_all();
  impl_->done_cv.wait(lock, [&] { return impl_->threads == 0; });
}

void Runtime::spawn(Task task) {
  impl_->spawn(std::move(task));
}

TimerId Runtime::spawn_after(std::chrono::milliseconds delay, Task task) {
  std::unique_lock lock(impl_->mutex);
  TimerId id = impl_->next_timer++;
  auto due = std::chrono::steady_clock::now() + delay;
  impl_->timers.emplace(std::make_pair(due, id), std::move(task));
  impl_->timer_due.emplace(id, due);
  if (!impl_->timer_thread_running) {
    impl_->timer_thread_running = true;
    ++impl_->threads;
    platform::start_detached_thread("runtime-timer", [self = impl_] { self->timer_loop(); });
  }
  // Wakes the timer thread to compare again, since the new timer may be due before the one it
  // waits for.
  impl_->timer_cv.notify_all();
  return id;
}

// Returns false for an unknown id and for a timer already handed to the queue, which can no longer
// be stopped.
bool Runtime::cancel_timer(TimerId id) {
  // Declared outside the locked block so that the task's captures are destroyed after the mutex is
  // released.
  Task dropped;
  {
    std::unique_lock lock(impl_->mutex);
    auto it = impl_->timer_due.find(id);
    if (it == impl_->timer_due.end()) return false;
    auto node = impl_->timers.extract(std::make_pair(it->second, id));
    impl_->timer_due.erase(it);
    dropped = std::move(node.mapped());
  }
  return true;
}

// Blocks the calling thread; a worker that sleeps here is not idle and still counts towards
// max_threads.
void Runtime::sleep_for(std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
}

std::size_t Runtime::thread_count() const {
  std::unique_lock lock(impl_->mutex);
  return impl_->threads;
}

std::size_t Runtime::idle_count() const {
  std::unique_lock lock(impl_->mutex);
  return impl_->idle;
}

namespace {
std::mutex g_runtime_mutex;
// Never destroyed: tasks that still run at process exit must not find their pool gone.
std::shared_ptr<Runtime>* g_runtime = nullptr;
}  // namespace

// Must come before the first use of runtime_ptr or runtime, which would create a default pool and
// make this call fail.
Result<void> set_runtime(std::shared_ptr<Runtime> rt) {
  std::lock_guard lock(g_runtime_mutex);
  if (g_runtime != nullptr) return std::unexpected(std::string("runtime already initialized"));
  g_runtime = new std::shared_ptr<Runtime>(std::move(rt));
  return {};
}

std::shared_ptr<Runtime> runtime_ptr() {
  std::lock_guard lock(g_runtime_mutex);
  if (g_runtime == nullptr) g_runtime = new std::shared_ptr<Runtime>(std::make_shared<Runtime>());
  return *g_runtime;
}

// The reference outlives the temporary pointer because g_runtime keeps its own share until the
// process ends.
Runtime& runtime() {
  return *runtime_ptr();
}

}  // namespace quarvel::shell
