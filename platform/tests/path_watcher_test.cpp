// The path watcher against whichever system the build is for, with real files.

#include "platform/path_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "platform/path_text.h"

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;

class Watched : public ::testing::Test {
 protected:
  void start(const fs::path& path, bool recursive) {
    auto created = create_path_watcher([this](std::expected<WatchNotification, std::string> n) {
      std::lock_guard lock(mutex_);
      if (!n) {
        errors_.push_back(n.error());
        return;
      }
      for (auto& p : n->paths) paths_.push_back(path_from_utf8(p).lexically_normal());
    });
    ASSERT_TRUE(created.has_value()) << created.error();
    watcher_ = std::move(*created);
    auto watching = watcher_->watch(utf8_from_path(path), recursive);
    ASSERT_TRUE(watching.has_value()) << watching.error();
  }

  bool seen(const fs::path& path) {
    std::lock_guard lock(mutex_);
    return std::ranges::find(paths_, path.lexically_normal()) != paths_.end();
  }

  // Writes `path` until the watcher reports it: on some systems a watch takes effect a moment
  // after it is set up.
  bool reported_after_writing(const fs::path& path) {
    int round = 0;
    return common::testing::eventually(
        [&] {
          if (round++ % 40 == 0) std::ofstream(path) << "x" << round;
          return seen(path);
        },
        std::chrono::seconds(10));
  }

  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

  common::testing::TempDir temp_{"qv-watch"};
  const fs::path dir_ = temp_.path();
  std::mutex mutex_;
  std::vector<fs::path> paths_;
  std::vector<std::string> errors_;
  std::unique_ptr<PathWatcher> watcher_;
};

// A folder's tree: its own entries, a subfolder that was there before the watch began (its
// name outside ASCII), and one made afterwards.
TEST_F(Watched, ARecursiveWatchReportsChangesInOldAndNewSubfolders) {
  const fs::path old_sub = dir_ / path_from_utf8("caf\xC3\xA9") / "deeper";
  fs::create_directories(old_sub);
  start(dir_, true);

  EXPECT_TRUE(reported_after_writing(dir_ / "top.txt"));
  EXPECT_TRUE(reported_after_writing(old_sub / path_from_utf8("na\xC3\xAFve.txt")));
  const fs::path new_sub = dir_ / "new";
  fs::create_directory(new_sub);
  EXPECT_TRUE(reported_after_writing(new_sub / "inner.txt"));
  EXPECT_EQ(errors(), std::vector<std::string>{});
}

// A single file is watched through its folder: the folder's other entries are not reported.
TEST_F(Watched, AFileWatchReportsThatFileAlone) {
  const fs::path file = dir_ / "one.txt";
  std::ofstream(file) << "0";
  start(file, false);

  std::ofstream(dir_ / "other.txt") << "x";
  EXPECT_TRUE(reported_after_writing(file));
  EXPECT_FALSE(seen(dir_ / "other.txt"));
  EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(Watched, AMissingPathIsAnError) {
  auto created = create_path_watcher([](std::expected<WatchNotification, std::string>) {});
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE((*created)->watch(utf8_from_path(dir_ / "missing"), true).has_value());
}

}  // namespace
}  // namespace quarvel::platform
