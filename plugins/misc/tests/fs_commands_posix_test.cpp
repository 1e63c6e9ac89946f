// The file-system commands where they rest on POSIX: modes, symbolic links and the errno texts
// of names that are too long.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plugins/misc/src/fs_commands.h"
#include "plugins/misc/tests/files_test_support.h"

namespace quarvel::misc {
namespace {

using testing::RecordingOpener;
using testing::TempTree;
namespace fs = std::filesystem;

TEST(ListDir, ListsLinksAndLeavesOutNamesThatAreNoUtf8) {
  TempTree t;
  t.write("d/sub/inner.txt", "");
  fs::create_directory_symlink(t.path("d/sub"), t.path("d/link"));
  // The byte 0xFF occurs in no valid UTF-8 text, so this name cannot be handed on as text. The
  // listing drops it and still succeeds, where an error would hide the other entries too.
  t.write(std::string("d/bad\xFF"), "");
  auto names = list_dir(t.path("d"));
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"link", "sub"}));
}

TEST(PathQueries, FollowLinksAndReportOtherFailures) {
  TempTree t;
  fs::create_directory(t.path("dir"));
  fs::create_directory_symlink(t.path("dir"), t.path("dirlink"));
  // The link itself exists but its target does not. Because the queries follow links, it counts as
  // missing with size 0.
  fs::create_symlink(t.path("gone"), t.path("broken"));
  EXPECT_TRUE(path_exists(t.path("dirlink")));
  EXPECT_EQ(get_path_kind(t.path("dirlink")), "directory");
  EXPECT_FALSE(path_exists(t.path("broken")));
  EXPECT_EQ(get_path_kind(t.path("broken")), "missing");
  EXPECT_EQ(get_file_size(t.path("broken")), 0u);
  // A name of 5000 characters is beyond what Linux accepts, so the system answers with an error
  // other than "not found". Such an error has to be reported and must not be turned into "missing"
  // or 0.
  EXPECT_EQ(get_path_kind(std::string(5000, 'a')).error(),
            "Failed to stat path " + std::string(5000, 'a') + ": File name too long (os error 36)");
  EXPECT_EQ(get_file_size(std::string(5000, 'a')).error(),
            "Failed to get file metadata " + std::string(5000, 'a') +
                ": File name too long (os error 36)");
}

TEST(RemovePath, RemovesTreesWithReadOnlyPartsAndLinksAsLinks) {
  TempTree t;
  t.write("keep/precious.txt", "data");
  t.write("tree/a/b/ro.txt", "x");
  // This link leads out of the tree. The removal has to delete the link and not walk through it,
  // or precious.txt would be lost.
  fs::create_directory_symlink(t.path("keep"), t.path("tree/a/to-keep"));
  ::chmod(t.path("tree/a/b/ro.txt").c_str(), 0444);
  ::chmod(t.path("tree/a/b").c_str(), 0555);
  // Deleting an entry needs write permission on its folder, which mode 0555 takes away from b; the
  // removal has to give it back before it can empty b. The file's own 0444 does not stand in the
  // way on POSIX.
  ASSERT_TRUE(remove_path(t.path("tree")).has_value());
  EXPECT_FALSE(fs::exists(t.path("tree")));
  EXPECT_EQ(t.read("keep/precious.txt"), "data");

  // A link to a folder given directly goes as a link; the folder keeps its content.
  fs::create_directory_symlink(t.path("keep"), t.path("direct"));
  ASSERT_TRUE(remove_path(t.path("direct")).has_value());
  // symlink_status looks at the link itself, so this holds only when no entry of that name is
  // left.
  EXPECT_FALSE(fs::symlink_status(t.path("direct")).type() != fs::file_type::not_found);
  EXPECT_EQ(t.read("keep/precious.txt"), "data");

  fs::create_symlink(t.path("gone"), t.path("broken"));
  ASSERT_TRUE(remove_path(t.path("broken")).has_value());
  // fs::exists would follow the link and answer false even before the removal, so it could not
  // show that the link is gone.
  EXPECT_EQ(fs::symlink_status(t.path("broken")).type(), fs::file_type::not_found);

  EXPECT_TRUE(remove_path(t.path("missing")).has_value());
}

TEST(RemovePath, AnEntryThatCannotBeReadIsAnErrorNotSuccess) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempTree t;
  t.write("locked/inner.txt", "x");
  ::chmod(t.path("locked").c_str(), 0);
  // The result is kept and the mode put back before anything is asserted. Otherwise a failed
  // assertion would leave a folder that cannot be cleaned up, and the look at inner.txt at the end
  // would fail as well.
  auto r = remove_path(t.path("locked/inner.txt"));
  ::chmod(t.path("locked").c_str(), 0755);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to remove path " + t.path("locked/inner.txt") +
                           ": Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(t.path("locked/inner.txt")));
}

TEST(RemovePath, LongNameFailureIsReported) {
  // A single name may have 255 bytes on common Linux file systems, and this one has 300. No such
  // entry can exist, yet the answer is an error and not the quiet success given for a missing
  // path.
  std::string long_path = "/tmp/" + std::string(300, 'z');
  auto r = remove_path(long_path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to remove path " + long_path + ": File name too long (os error 36)");
}

TEST(RevealInDir, TheRootHasNoParent) {
  RecordingOpener opener;
  EXPECT_EQ(reveal_in_dir("/", opener).error(),
            "Failed to reveal path /: Path doesn't have a parent: /");
  // The closing slash is dropped before the desktop is asked. The call for "/" failed earlier and
  // left no record, so this is the only one.
  ASSERT_TRUE(reveal_in_dir("/tmp/", opener).has_value());
  EXPECT_EQ(opener.calls, std::vector<std::string>{"reveal /tmp"});
}

}  // namespace
}  // namespace quarvel::misc
