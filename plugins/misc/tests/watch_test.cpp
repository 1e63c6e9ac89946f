// Path watching: keys, debounce values, the batching of notifications over a quiet window, and
// real inotify watches on temporary folders.

#include "plugins/misc/src/watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "plugins/misc/src/text_files.h"

namespace quarvel::misc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WatchKey, TrimsBlanksAndTrailingSeparators) {
  const std::pair<std::string, std::string> cases[] = {
      {"  /tmp/a/ ", "/tmp/a"},
      {"C:\\d\\", "C:\\d"},
      {"C:\\", "C:"},
      {"/a//\\\\", "/a"},
      {"/a\\\\//", "/a"},
      {"/a/\\/", "/a/"},  // three alternating runs keep part of the tail
      {"/", "/"},
      {"\\", "\\"},
      {"//", ""},
      {"\\\\\\", ""},
      {" \t\n", ""},
      {"\xE3\x80\x80/x\xE3\x80\x80", "/x"},  // ideographic spaces are white space too
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(watch_key(in), out) << in;
}

TEST(WatchDebounce, DefaultsAndFloor) {
  const std::pair<std::optional<std::uint64_t>, long> cases[] = {
      {std::nullopt, 800}, {0, 100}, {50, 100}, {100, 100}, {101, 101}, {2000, 2000}};
  for (const auto& [given, used] : cases) EXPECT_EQ(watch_debounce(given).count(), used);
}

TEST(CollectChangedPaths, SortsMergesAndStandsInForMissingPaths) {
  EXPECT_EQ(collect_changed_paths("/w", {{"/w/b", "/w/a", "/w/b"}}),
            (std::set<std::string>{"/w/a", "/w/b"}));
  EXPECT_EQ(collect_changed_paths("/w", {}), (std::set<std::string>{"/w"}));
  EXPECT_EQ(collect_changed_paths("/w", {{"/w/\xFF"}}), (std::set<std::string>{"/w/\xEF\xBF\xBD"}));
}

// Events as the front end would receive them, with the time each arrived.
struct Events {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<WatchedPathChanged, Clock::time_point>> got;

  shell::Result<void> emit(const WatchedPathChanged& e) {
    std::lock_guard lock(mutex);
    got.emplace_back(e, Clock::now());
    arrived.notify_all();
    return {};
  }
  bool wait(std::size_t count, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, timeout, [&] { return got.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

// A watcher the test drives: it hands the callback to the test instead of the system.
struct DrivenWatcher : platform::PathWatcher {
  std::expected<void, std::string> watch(const std::string&, bool) override { return {}; }
};

class WatchTest : public ::testing::Test {
 protected:
  WatchEnv env(std::chrono::milliseconds max_window = 5s) {
    WatchEnv e;
    e.spawn = [this](shell::Task task) { runtime_.spawn(std::move(task)); };
    e.emit = [this](const WatchedPathChanged& event) { return events_.emit(event); };
    e.max_window = max_window;
    return e;
  }
  // An environment whose watcher is driven by the test through `feed`.
  WatchEnv driven_env(std::chrono::milliseconds max_window = 5s) {
    WatchEnv e = env(max_window);
    e.create_watcher = [this](platform::WatchCallback callback)
        -> std::expected<std::unique_ptr<platform::PathWatcher>, std::string> {
      feed_ = std::move(callback);
      return std::make_unique<DrivenWatcher>();
    };
    return e;
  }
  void write(const fs::path& p, std::string_view text = "x") { std::ofstream(p) << text; }

  shell::Runtime runtime_;
  Events events_;
  common::testing::TempDir dir_{"quarvel-watch"};
  platform::WatchCallback feed_;
  WatchState state_;  // destroyed first: its watches end before the runtime goes
};

TEST_F(WatchTest, RefusesEmptyAndMissingPaths) {
  for (std::string empty : {"", "   ", "//", "\\\\"})
    EXPECT_EQ(watch_path_changes(state_, empty, std::nullopt, env()),
              std::unexpected(std::string("Watch path cannot be empty")));
  const std::string missing = (dir_.path() / "missing").string();
  EXPECT_EQ(watch_path_changes(state_, " " + missing + "/ ", std::nullopt, env()),
            std::unexpected("Watch path does not exist: " + missing));
  EXPECT_TRUE(state_.watches.empty());
}

TEST_F(WatchTest, WatcherFailuresNameTheKeyAndAddNothing) {
  auto failing_create = env();
  failing_create.create_watcher = [](const platform::WatchCallback&) {
    return std::expected<std::unique_ptr<platform::PathWatcher>, std::string>(
        std::unexpected(std::string("no watchers left")));
  };
  const std::string key = dir_.path().string();
  EXPECT_EQ(watch_path_changes(state_, key, std::nullopt, failing_create),
            std::unexpected("Failed to create path watcher " + key + ": no watchers left"));

  struct Refusing : platform::PathWatcher {
    std::expected<void, std::string> watch(const std::string&, bool) override {
      return std::unexpected(std::string("limit reached"));
    }
  };
  auto failing_watch = env();
  failing_watch.create_watcher = [](const platform::WatchCallback&)
      -> std::expected<std::unique_ptr<platform::PathWatcher>, std::string> {
    return std::make_unique<Refusing>();
  };
  EXPECT_EQ(watch_path_changes(state_, key, std::nullopt, failing_watch),
            std::unexpected("Failed to watch path " + key + ": limit reached"));
  EXPECT_TRUE(state_.watches.empty());
}

TEST_F(WatchTest, ABurstOfWritesGivesOneSortedEventAfterTheQuietWindow) {
  const fs::path root = dir_.path();
  ASSERT_TRUE(watch_path_changes(state_, " " + root.string() + "/ ", 150, env()).has_value());
  for (int i = 9; i >= 0; --i) write(root / ("f" + std::to_string(i)));
  const auto last_write = Clock::now();
  ASSERT_TRUE(events_.wait(1));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(events_.count(), 1u);
  const auto& [event, at] = events_.got[0];
  EXPECT_EQ(event.watched_path, root.string());
  std::vector<std::string> expected;
  expected.reserve(10);
  for (int i = 0; i < 10; ++i) expected.push_back((root / ("f" + std::to_string(i))).string());
  EXPECT_EQ(event.changed_paths, expected);
  EXPECT_GE(at - last_write, 140ms);
}

TEST_F(WatchTest, FolderWatchesFollowNewSubfoldersRenamesAndDeletions) {
  const fs::path root = dir_.path();
  write(root / "old");
  ASSERT_TRUE(watch_path_changes(state_, root.string(), 100, env()).has_value());

  fs::create_directories(root / "sub" / "deeper");
  write(root / "sub" / "deeper" / "early");  // may land before the new folder's watch exists
  ASSERT_TRUE(events_.wait(1));
  std::this_thread::sleep_for(150ms);  // let the new folders' watches settle
  write(root / "sub" / "deeper" / "late");
  ASSERT_TRUE(events_.wait(2));
  fs::rename(root / "old", root / "new");
  ASSERT_TRUE(events_.wait(3));
  fs::remove(root / "new");
  ASSERT_TRUE(events_.wait(4));

  auto paths = [&](std::size_t i) {
    std::lock_guard lock(events_.mutex);
    return events_.got[i].first.changed_paths;
  };
  auto has = [](const std::vector<std::string>& v, const fs::path& p) {
    return std::find(v.begin(), v.end(), p.string()) != v.end();
  };
  EXPECT_TRUE(has(paths(0), root / "sub"));
  EXPECT_TRUE(has(paths(0), root / "sub" / "deeper" / "early"));
  EXPECT_EQ(paths(1), std::vector<std::string>{(root / "sub" / "deeper" / "late").string()});
  EXPECT_EQ(paths(2), (std::vector<std::string>{(root / "new").string(), (root / "old").string()}));
  EXPECT_EQ(paths(3), std::vector<std::string>{(root / "new").string()});
}

TEST_F(WatchTest, AWatchedFileReportsOnlyItself) {
  write(dir_ / "watched");
  ASSERT_TRUE(watch_path_changes(state_, (dir_ / "watched").string(), 100, env()).has_value());
  write(dir_ / "sibling");
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(events_.count(), 0u);
  write(dir_ / "watched", "changed");
  ASSERT_TRUE(events_.wait(1));
  EXPECT_EQ(events_.got[0].first.changed_paths,
            std::vector<std::string>{(dir_ / "watched").string()});
}

TEST_F(WatchTest, AWatchedFileOutlivesItsReplacement) {
  const fs::path file = dir_ / "settings.json";
  write(file, "{}");
  ASSERT_TRUE(watch_path_changes(state_, file.string(), 100, env()).has_value());
  // The text-file commands always rewrite through a rename: the file watched at first is gone
  // after the first write, and every write after it must still be seen.
  for (std::size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(write_text_file(file.string(), "{\"round\":" + std::to_string(round) + "}"));
    ASSERT_TRUE(events_.wait(round)) << "round " << round;
    std::lock_guard lock(events_.mutex);
    EXPECT_EQ(events_.got.back().first.changed_paths, std::vector<std::string>{file.string()});
  }
  // Removed and written anew, it is still the watched path; its neighbours still are not.
  fs::remove(file);
  ASSERT_TRUE(events_.wait(4));
  write(dir_ / "neighbour");
  write(file, "back");
  ASSERT_TRUE(events_.wait(5));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(events_.count(), 5u);
  for (const auto& [event, at] : events_.got)
    EXPECT_EQ(event.changed_paths, std::vector<std::string>{file.string()});

  // Watching again keeps the one watch; unwatching ends it.
  ASSERT_TRUE(watch_path_changes(state_, file.string(), 100, env()).has_value());
  EXPECT_EQ(state_.watches.size(), 1u);
  ASSERT_TRUE(unwatch_path_changes(state_, file.string()).has_value());
  write(file, "unwatched");
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(events_.count(), 5u);
}

TEST_F(WatchTest, AWatchedLinkReportsItsTargetsReplacementsUnderItsOwnPath) {
  fs::create_directories(dir_ / "real");
  const fs::path target = dir_ / "real" / "target.txt";
  const fs::path link = dir_ / "link.txt";
  write(target, "v0");
  fs::create_symlink(target, link);
  ASSERT_TRUE(watch_path_changes(state_, link.string(), 100, env()).has_value());
  for (std::size_t round = 1; round <= 2; ++round) {
    ASSERT_TRUE(write_text_file(target.string(), "v" + std::to_string(round)));
    ASSERT_TRUE(events_.wait(round)) << "round " << round;
    std::lock_guard lock(events_.mutex);
    EXPECT_EQ(events_.got.back().first.changed_paths, std::vector<std::string>{link.string()});
  }
}

TEST_F(WatchTest, ASecondWatchKeepsTheFirstAndUnwatchingIsAlwaysFine) {
  const std::string key = dir_.path().string();
  ASSERT_TRUE(watch_path_changes(state_, key, 100, driven_env()).has_value());
  auto first = state_.watches.at(key).watcher;
  ASSERT_TRUE(watch_path_changes(state_, key + "/", 5000, env()).has_value());
  EXPECT_EQ(state_.watches.at(key).watcher, first);
  // Still the first watch's 100 ms debounce.
  const auto sent = Clock::now();
  feed_(platform::WatchNotification{{key + "/a"}});
  ASSERT_TRUE(events_.wait(1));
  EXPECT_LT(events_.got[0].second - sent, 2s);

  for (const std::string& path : {key, key, std::string("  "), std::string("/never/watched")})
    EXPECT_TRUE(unwatch_path_changes(state_, path).has_value()) << path;
  EXPECT_TRUE(state_.watches.empty());
}

TEST_F(WatchTest, UnwatchingWhileAWindowIsOpenSendsNothing) {
  const std::string key = dir_.path().string();
  ASSERT_TRUE(watch_path_changes(state_, key, 150, driven_env()).has_value());
  auto feed = feed_;
  feed(platform::WatchNotification{{key + "/a"}});
  ASSERT_TRUE(unwatch_path_changes(state_, key).has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events_.count(), 0u);
}

TEST_F(WatchTest, APathlessNotificationReportsTheKey) {
  const std::string key = dir_.path().string();
  ASSERT_TRUE(watch_path_changes(state_, key, 100, driven_env()).has_value());
  feed_(platform::WatchNotification{});
  ASSERT_TRUE(events_.wait(1));
  EXPECT_EQ(events_.got[0].first.changed_paths, std::vector<std::string>{key});
}

TEST_F(WatchTest, ChangesThatNeverPauseStillReportWhenTheWindowIsFull) {
  const std::string key = dir_.path().string();
  ASSERT_TRUE(watch_path_changes(state_, key, 200, driven_env(/*max_window=*/400ms)).has_value());
  const auto start = Clock::now();
  for (int i = 0; i < 14 && events_.count() == 0; ++i) {  // every 50 ms, for 700 ms at most
    feed_(platform::WatchNotification{{key + "/f" + std::to_string(i)}});
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(events_.wait(1, 1s));
  EXPECT_GE(events_.got[0].second - start, 380ms);
  EXPECT_LT(events_.got[0].second - start, 650ms);
}

}  // namespace
}  // namespace quarvel::misc
