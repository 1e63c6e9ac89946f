/*
 * Turns bursts of file-system notifications into single change events. watch_path_changes builds a
 * watcher whose callback holds the sending end of a channel, then spawns a task that runs
 * run_watch_loop on the receiving end. Closing the channel is what stops that task: it happens
 * when the watcher frees its callback or when unwatch_path_changes calls abort_task. The table in
 * WatchState is keyed by watch_key and is touched here only under its mutex.
 */
#include "plugins/misc/src/watch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <utility>

#include "common/utf8.h"
#include "common/utf8_chars.h"
#include "log/log.h"
#include "platform/path_text.h"

namespace quarvel::misc {

namespace {

constexpr std::string_view kWatchTarget = "quarvel_misc::commands";
using Clock = std::chrono::steady_clock;

// The unbounded channel from the watcher's thread to the debounce task. Sending never blocks.
class WatchChannel {
 public:
  enum class Got { notification, timeout, closed };

  void send(platform::WatchNotification notification) {
    std::lock_guard lock(mutex_);
    // A callback that fires late would otherwise fill a queue that nobody reads any more.
    if (closed_) return;
    queue_.push_back(std::move(notification));
    ready_.notify_one();
  }
  // No more notifications: the watcher released its end, or the watch was removed.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    ready_.notify_all();
  }
  Got receive(std::optional<Clock::time_point> deadline, platform::WatchNotification& out) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return closed_ || !queue_.empty(); };
    if (deadline) {
      // The predicate is checked before the deadline counts, so a notification already queued is
      // delivered even when the deadline has passed. It also absorbs spurious wake-ups.
      if (!ready_.wait_until(lock, *deadline, ready)) return Got::timeout;
    } else {
      ready_.wait(lock, ready);
    }
    // Closing wins over waiting notifications, so a removed watch ends at once instead of working
    // off a backlog.
    if (closed_) return Got::closed;
    out = std::move(queue_.front());
    queue_.pop_front();
    return Got::notification;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<platform::WatchNotification> queue_;
  bool closed_ = false;
};

// Held by the watcher's callback: when the watcher releases the callback, the channel closes
// and the debounce task ends by itself.
struct ChannelSender {
  explicit ChannelSender(std::shared_ptr<WatchChannel> c) : channel(std::move(c)) {}
  // Not copyable, because each copy's destructor would close the shared channel while another
  // sender might still be using it.
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { channel->close(); }
  std::shared_ptr<WatchChannel> channel;
};

// Waits without limit for a first notification, then gathers more until a quiet spell or the
// window's end. With a debounce of 800 ms and a window of 5000 ms, changes arriving every 500 ms
// keep moving quiet_end, yet the event goes out about 5000 ms after the first.
void run_watch_loop(const std::string& key, const std::shared_ptr<WatchChannel>& channel,
                    std::chrono::milliseconds debounce, std::chrono::milliseconds max_window,
                    const std::function<shell::Result<void>(const WatchedPathChanged&)>& emit) {
  // A debounce of 8000 ms with a window of 5000 ms gives 8000 ms; otherwise the window would cut
  // off the requested quiet time.
  const auto longest = std::max(max_window, debounce);
  for (;;) {
    platform::WatchNotification next;
    if (channel->receive(std::nullopt, next) != WatchChannel::Got::notification) return;
    std::set<std::string> batch = collect_changed_paths(key, next);
    const auto window_end = Clock::now() + longest;
    auto quiet_end = Clock::now() + debounce;
    for (bool open = true; open;) {
      switch (channel->receive(std::min(quiet_end, window_end), next)) {
        case WatchChannel::Got::closed:
          return;  // the batch goes without an event
        case WatchChannel::Got::notification:
          // merge moves over the new paths and leaves duplicates behind in the temporary, so a
          // path changed many times is listed once.
          batch.merge(collect_changed_paths(key, next));
          quiet_end = Clock::now() + debounce;
          break;
        case WatchChannel::Got::timeout:
          open = false;
          break;
      }
    }
    WatchedPathChanged event{key, std::vector<std::string>(batch.begin(), batch.end())};
    // A failed emit is only logged; the batch is lost but the watch goes on with the next one.
    if (auto sent = emit(event); !sent)
      log::warn(kWatchTarget,
                "Failed to emit watched-path-changed event for " + key + ": " + sent.error());
  }
}

}  // namespace

// Two spellings of one path should meet in one table entry. The three passes handle mixed endings:
// "a\/\" becomes "a\/", then "a\", then "a". A single character is returned as it is, which keeps
// the root "/".
std::string watch_key(std::string_view path) {
  std::string_view key = common::trim_unicode_white_space(path);
  if (key.size() < 2) return std::string(key);
  auto drop = [&](char c) {
    while (!key.empty() && key.back() == c) key.remove_suffix(1);
  };
  drop('\\');
  drop('/');
  drop('\\');
  return std::string(key);
}

std::set<std::string> collect_changed_paths(const std::string& key,
                                            const platform::WatchNotification& notification) {
  std::set<std::string> out;
  // The event carries UTF-8 text, so invalid bytes are replaced. Names that differ only in such
  // bytes can fall together in the set.
  for (const auto& path : notification.paths) out.insert(common::utf8_lossy(path));
  if (notification.paths.empty()) out.insert(key);
  return out;
}

std::chrono::milliseconds watch_debounce(std::optional<std::uint64_t> debounce_ms) {
  if (!debounce_ms) return std::chrono::milliseconds(800);
  // Clamped first so that huge values cannot overflow the duration.
  const auto ms = std::min<std::uint64_t>(*debounce_ms, std::uint64_t{1} << 40);
  // A request for 0 gives 100 and 250 stays 250. The upper clamp of 2^40 ms is about 35 years, or
  // 1.1e18 ns, which a 64-bit nanosecond count can still hold.
  return std::chrono::milliseconds(std::max<std::uint64_t>(ms, 100));
}

WatchEnv app_watch_env(const shell::AppHandle& app) {
  WatchEnv env;
  // Both lambdas hold their own copy of the app handle, because a watch outlives the call that
  // started it.
  env.spawn = [app](shell::Task task) { app.spawn(std::move(task)); };
  env.emit = [app](const WatchedPathChanged& event) {
    return emit_watched_path_changed(app, event);
  };
  return env;
}

std::expected<void, std::string> watch_path_changes(WatchState& state, std::string_view path,
                                                    std::optional<std::uint64_t> debounce_ms,
                                                    const WatchEnv& env) {
  const std::string key = watch_key(path);
  if (key.empty()) return std::unexpected(std::string("Watch path cannot be empty"));
  std::error_code ec;
  const auto status = std::filesystem::status(platform::path_from_utf8(key), ec);
  if (!std::filesystem::exists(status)) return std::unexpected("Watch path does not exist: " + key);
  const bool recursive = std::filesystem::is_directory(status);
  const auto debounce = watch_debounce(debounce_ms);
  {
    // The lock covers just the lookup, not the slow creation of a watcher. Two calls for one key
    // can therefore both get past this point; the insertion below settles that.
    std::lock_guard lock(state.mutex);
    // A running watch keeps its own debounce.
    if (state.watches.contains(key)) return {};
  }

  auto channel = std::make_shared<WatchChannel>();
  auto sender = std::make_shared<ChannelSender>(channel);
  auto watcher = env.create_watcher(
      [sender, key](std::expected<platform::WatchNotification, std::string> notification) {
        if (notification)
          sender->channel->send(std::move(*notification));
        else
          log::warn(kWatchTarget,
                    "File watch callback failed for " + key + ": " + notification.error());
      });
  // Leaves the callback as the sole owner of the sender, so the channel closes as soon as the
  // watcher lets go of it.
  sender.reset();
  if (!watcher)
    return std::unexpected("Failed to create path watcher " + key + ": " + watcher.error());
  if (auto watching = (*watcher)->watch(key, recursive); !watching)
    return std::unexpected("Failed to watch path " + key + ": " + watching.error());

  // The task starts only after watching has succeeded, so a failure above leaves no task behind.
  // Notifications that arrived in between wait in the channel.
  env.spawn([key, channel, debounce, max_window = env.max_window, emit = env.emit] {
    run_watch_loop(key, channel, debounce, max_window, emit);
  });

  PathWatch entry;
  entry.watcher = std::shared_ptr<platform::PathWatcher>(std::move(*watcher));
  entry.abort_task = [channel] { channel->close(); };
  // Declared outside the locked block so that a replaced watcher is destroyed after the mutex is
  // released.
  PathWatch replaced;
  {
    std::lock_guard lock(state.mutex);
    // A watch inserted meanwhile for the same key is replaced: its watcher stops, which closes
    // its channel, so its task ends by itself.
    auto [it, inserted] = state.watches.try_emplace(key);
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(entry);
  }
  return {};
}

// Removing an unknown or empty key counts as success, so repeated calls do no harm.
std::expected<void, std::string> unwatch_path_changes(WatchState& state, std::string_view path) {
  const std::string key = watch_key(path);
  if (key.empty()) return {};
  // Outlives the lock below, so the watcher is shut down without holding up other users of the
  // table.
  PathWatch removed;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.watches.find(key);
    if (it == state.watches.end()) return {};
    removed = std::move(it->second);
    state.watches.erase(it);
    // Ends an open window without its event.
    if (removed.abort_task) removed.abort_task();
  }
  return {};
}

}  // namespace quarvel::misc
