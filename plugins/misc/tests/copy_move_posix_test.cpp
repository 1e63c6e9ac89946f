// Copying and moving where they rest on POSIX: modes, symbolic links, pipes and devices, and a
// move to a second file system (/dev/shm when it is one).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/path_parts.h"
#include "plugins/misc/src/copy_move.h"
#include "plugins/misc/src/text_files.h"
#include "plugins/misc/tests/files_test_support.h"

namespace quarvel::misc {
namespace {

using testing::TempTree;
namespace fs = std::filesystem;

TEST(CopyFile, KeepsTheSourcesMode) {
  TempTree t;
  t.write("src/report.txt", "v2");
  t.write("out/report.txt", "v1");
  ::chmod(t.path("src/report.txt").c_str(), 0640);
  EXPECT_EQ(copy_file(t.path("src/report.txt"), t.path("out")), t.path("out/report.txt"));
  EXPECT_EQ(fs::status(t.path("out/report.txt")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(MovePath, AFolderMovedOntoAFolderLeavesTheDestinationInPlaceThroughout) {
  TempTree t;
  // Moving the old folder aside before the new one comes in leaves no destination for a
  // moment, and none at all if the process dies then. Windows has no way to swap two folders
  // in one step, so there the moment remains. Nor may the source's path ever hold any of the
  // old tree: removed there file by file, a death meanwhile would leave part of it where the
  // source was, for a retried move to put in place of the new tree.
  t.write("dest/f", "old");
  const int bad = testing::bad_looks_while(
      150,
      [&] {
        for (int i = 0; i < 20; ++i) t.write("dest/old-" + std::to_string(i), "old");
        t.write("src/f", "new");
        ASSERT_TRUE(move_path(t.path("src"), t.path("dest")).has_value());
      },
      [&] {
        struct stat st {};
        const bool dest_in_place = ::lstat(t.path("dest").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        const bool old_at_src = ::lstat(t.path("src/old-19").c_str(), &st) == 0;
        return dest_in_place && !old_at_src;
      });
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(t.names(), std::vector<std::string>{"dest"});
  EXPECT_EQ(t.names("dest"), std::vector<std::string>{"f"});
  EXPECT_EQ(t.read("dest/f"), "new");
}

TEST(CopyFile, RefusesPipesAndDevicesWithoutWaitingOnThem) {
  TempTree t;
  ASSERT_EQ(::mkfifo(t.path("pipe").c_str(), 0600), 0);
  // Opening a pipe that no one writes to would wait for good; a device may never end.
  for (const std::string& src : {t.path("pipe"), std::string("/dev/zero")}) {
    auto r = copy_file(src, t.path("out"));
    ASSERT_FALSE(r.has_value()) << src;
    EXPECT_EQ(r.error(),
              "Failed to copy file " + src + " -> " +
                  quoted_path(common::path_join(t.path("out"), *common::path_file_name(src))) +
                  ": not a regular file: pipes, sockets and devices are not copied");
  }
  EXPECT_TRUE(t.names("out").empty());
}

TEST(ReadTextFile, RefusesPipesAndDevicesWithoutWaitingOnThem) {
  TempTree t;
  ASSERT_EQ(::mkfifo(t.path("pipe").c_str(), 0600), 0);
  for (const std::string& src : {t.path("pipe"), std::string("/dev/zero")}) {
    auto r = read_text_file(src);
    ASSERT_FALSE(r.has_value()) << src;
    EXPECT_EQ(r.error(), "Failed to read file " + src +
                             ": not a regular file (pipes, sockets and devices are not read)");
    EXPECT_TRUE(batch_read_text_files({src}).empty()) << src;
  }
}

TEST(MovePath, LinksMoveAsLinks) {
  TempTree t;
  t.write("target/data", "d");
  fs::create_directory_symlink(t.path("target"), t.path("link"));
  t.write("occupied/x", "x");
  ASSERT_TRUE(move_path(t.path("link"), t.path("occupied")).has_value());
  EXPECT_TRUE(fs::is_symlink(t.path("occupied")));
  EXPECT_EQ(t.read("target/data"), "d");
  // A link moved onto the folder it points to replaces nothing of that folder's content.
  fs::create_directory_symlink(t.path("target"), t.path("link2"));
  ASSERT_TRUE(move_path(t.path("occupied"), t.path("link2")).has_value());
  EXPECT_EQ(t.read("target/data"), "d");
  // A link inside a folder is held by that folder, wherever it points.
  t.write("holder/x", "x");
  fs::create_directory_symlink(t.path("target"), t.path("holder/away"));
  EXPECT_EQ(move_path(t.path("holder/away"), t.path("holder")).error(),
            "Failed to move " + t.path("holder/away") +
                " onto the folder that holds it: " + t.path("holder"));
  EXPECT_TRUE(fs::is_symlink(t.path("holder/away")));
}

TEST(CopyDirRecursive, FollowsLinksButStopsOnACycle) {
  TempTree t;
  t.write("src/a/file", "f");
  t.write("outside/o", "o");
  fs::create_directory_symlink(t.path("outside"), t.path("src/a/to-outside"));
  ASSERT_FALSE(copy_dir_recursive(t.path("src"), t.path("copy")));
  EXPECT_FALSE(fs::is_symlink(t.path("copy/a/to-outside")));
  EXPECT_EQ(t.read("copy/a/to-outside/o"), "o");

  fs::create_directory_symlink(t.path("src"), t.path("src/a/loop"));
  auto ec = copy_dir_recursive(t.path("src"), t.path("copy2"));
  EXPECT_EQ(ec.value(), ELOOP);
}

// Another file system than the temporary folder, when the machine has one.
std::optional<fs::path> other_file_system() {
  struct stat tmp {
  }, shm{};
  if (::stat(fs::temp_directory_path().c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0)
    return std::nullopt;
  if (tmp.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) return std::nullopt;
  return fs::path("/dev/shm");
}

class CrossFileSystemMove : public ::testing::Test {
 protected:
  void SetUp() override {
    auto other = other_file_system();
    if (!other) GTEST_SKIP() << "/dev/shm is not a separate writable file system here";
    local_.emplace();
    remote_.emplace(*other);
  }
  std::optional<TempTree> local_, remote_;
};

TEST_F(CrossFileSystemMove, FolderTreeIsCopiedThenSourceRemoved) {
  auto& l = *local_;
  auto& r = *remote_;
  l.write("tree/a/b/c.txt", "deep");
  l.write("tree/top.bin", std::string(3 << 20, '\x7f'));
  l.write(std::string("tree/odd\xFF") + "name", "raw");
  l.write("tree/.hidden", "h");
  r.write("dest/old", "replaced");
  ASSERT_TRUE(move_path(l.path("tree"), r.path("dest")).has_value());
  EXPECT_FALSE(fs::exists(l.path("tree")));
  EXPECT_EQ(r.read("dest/a/b/c.txt"), "deep");
  EXPECT_EQ(r.read("dest/top.bin").size(), 3u << 20);
  EXPECT_EQ(r.read(std::string("dest/odd\xFF") + "name"), "raw");
  EXPECT_EQ(r.names("dest"),
            (std::vector<std::string>{".hidden", "a", std::string("odd\xFF") + "name", "top.bin"}));
  EXPECT_EQ(r.names(), std::vector<std::string>{"dest"});
}

TEST_F(CrossFileSystemMove, FileReplacesAndMissingFolderFailsKeepingSource) {
  auto& l = *local_;
  auto& r = *remote_;
  l.write("f.txt", "content");
  r.write("f.txt", "old");
  ASSERT_TRUE(move_path(l.path("f.txt"), r.path("f.txt")).has_value());
  EXPECT_EQ(r.read("f.txt"), "content");
  EXPECT_FALSE(fs::exists(l.path("f.txt")));

  l.write("g.txt", "keep me");
  auto res = move_path(l.path("g.txt"), r.path("no/such/g.txt"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), "Failed to copy file: No such file or directory (os error 2)");
  EXPECT_EQ(l.read("g.txt"), "keep me");
}

TEST_F(CrossFileSystemMove, SpecialFilesStopTheMoveWithoutHangingOrLosingAnything) {
  auto& l = *local_;
  auto& r = *remote_;
  l.write("tree/ok", "1");
  ASSERT_EQ(::mkfifo(l.path("tree/pipe").c_str(), 0600), 0);
  r.write("dest/precious", "keep");
  auto res = move_path(l.path("tree"), r.path("dest"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(),
            "Failed to copy directory: not a regular file: pipes, sockets and devices are not "
            "copied");
  EXPECT_EQ(l.read("tree/ok"), "1");
  EXPECT_TRUE(fs::is_fifo(l.path("tree/pipe")));
  EXPECT_EQ(r.read("dest/precious"), "keep");
  EXPECT_EQ(r.names(), std::vector<std::string>{"dest"});  // no staging folder stays

  ASSERT_EQ(::mkfifo(l.path("lone-pipe").c_str(), 0600), 0);
  EXPECT_EQ(move_path(l.path("lone-pipe"), r.path("p")).error(),
            "Failed to copy file: not a regular file: pipes, sockets and devices are not copied");
  EXPECT_TRUE(fs::is_fifo(l.path("lone-pipe")));
}

TEST_F(CrossFileSystemMove, FailedCopyLeavesDestinationAndSourceWhole) {
  auto& l = *local_;
  auto& r = *remote_;
  l.write("tree/ok", "1");
  fs::create_directory_symlink(l.path("tree"), l.path("tree/loop"));
  r.write("dest/precious", "keep");
  auto res = move_path(l.path("tree"), r.path("dest"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(),
            "Failed to copy directory: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(r.read("dest/precious"), "keep");
  EXPECT_EQ(r.names(), std::vector<std::string>{"dest"});
  EXPECT_EQ(l.read("tree/ok"), "1");
}

}  // namespace
}  // namespace quarvel::misc
