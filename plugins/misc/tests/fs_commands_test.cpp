#include "plugins/misc/src/fs_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plugins/misc/tests/files_test_support.h"

namespace quarvel::misc {
namespace {

using testing::TempTree;
namespace fs = std::filesystem;

struct RecordingOpener : platform::Opener {
  mutable std::vector<std::string> calls;
  std::error_code fail_with;
  std::error_code open_folder(const std::string& p) const override { return note("folder " + p); }
  std::error_code open_with_default(const std::string& p) const override {
    return note("file " + p);
  }
  std::error_code reveal(const std::string& p) const override { return note("reveal " + p); }
  std::error_code note(std::string c) const {
    calls.push_back(std::move(c));
    return fail_with;
  }
};

TEST(ListDir, NamesDirectEntriesOnly) {
  TempTree t;
  t.write("d/.hidden", "");
  t.write("d/sub/inner.txt", "");
  t.write("d/b.txt", "");
  fs::create_directory_symlink(t.path("d/sub"), t.path("d/link"));
  t.write(std::string("d/bad\xFF"), "");
  auto names = list_dir(t.path("d"));
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "b.txt", "link", "sub"}));
  fs::create_directory(t.path("empty"));
  EXPECT_EQ(list_dir(t.path("empty"))->size(), 0u);
  EXPECT_EQ(list_dir(t.path("d/b.txt")).error(),
            "Failed to read directory " + t.path("d/b.txt") + ": Not a directory (os error 20)");
  EXPECT_EQ(list_dir(t.path("nope")).error(), "Failed to read directory " + t.path("nope") +
                                                  ": No such file or directory (os error 2)");
}

TEST(PathQueries, KindsSizesAndExistenceFollowLinks) {
  TempTree t;
  t.write("f.txt", "12345");
  t.write("empty", "");
  fs::create_directory(t.path("dir"));
  t.write("dir/big", std::string(10000, 'x'));
  fs::create_directory_symlink(t.path("dir"), t.path("dirlink"));
  fs::create_symlink(t.path("gone"), t.path("broken"));

  struct Case {
    std::string rel;
    bool exists;
    std::string kind;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"f.txt", true, "file", 5},        {"empty", true, "file", 0},
      {"dirlink", true, "directory", 0}, {"broken", false, "missing", 0},
      {"none", false, "missing", 0},     {"f.txt/below", false, "missing", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_exists(t.path(c.rel)), c.exists) << c.rel;
    EXPECT_EQ(get_path_kind(t.path(c.rel)), c.kind) << c.rel;
    if (c.kind != "directory") {
      EXPECT_EQ(get_file_size(t.path(c.rel)), c.size) << c.rel;
    }
  }
  EXPECT_LT(*get_file_size(t.path("dir")), 10000u);
  EXPECT_TRUE(path_exists(t.path("dir")));
  EXPECT_EQ(get_path_kind(std::string(5000, 'a')).error(),
            "Failed to stat path " + std::string(5000, 'a') + ": File name too long (os error 36)");
  EXPECT_EQ(get_file_size(std::string(5000, 'a')).error(),
            "Failed to get file metadata " + std::string(5000, 'a') +
                ": File name too long (os error 36)");
}

TEST(EnsureDir, CreatesParentsAndRefusesToRunThroughAFile) {
  TempTree t;
  ASSERT_TRUE(ensure_dir(t.path("a/b/c")).has_value());
  EXPECT_TRUE(fs::is_directory(t.path("a/b/c")));
  EXPECT_TRUE(ensure_dir(t.path("a/b/c")).has_value());
  t.write("file", "");
  EXPECT_TRUE(ensure_dir(t.path("file/x"))
                  .error()
                  .starts_with("Failed to create directory " + t.path("file/x") + ": "));
}

TEST(RemovePath, RemovesTreesWithReadOnlyPartsAndLinksAsLinks) {
  TempTree t;
  t.write("keep/precious.txt", "data");
  t.write("tree/a/b/ro.txt", "x");
  fs::create_directory_symlink(t.path("keep"), t.path("tree/a/to-keep"));
  ::chmod(t.path("tree/a/b/ro.txt").c_str(), 0444);
  ::chmod(t.path("tree/a/b").c_str(), 0555);
  ASSERT_TRUE(remove_path(t.path("tree")).has_value());
  EXPECT_FALSE(fs::exists(t.path("tree")));
  EXPECT_EQ(t.read("keep/precious.txt"), "data");

  // A link to a folder given directly goes as a link; the folder keeps its content.
  fs::create_directory_symlink(t.path("keep"), t.path("direct"));
  ASSERT_TRUE(remove_path(t.path("direct")).has_value());
  EXPECT_FALSE(fs::symlink_status(t.path("direct")).type() != fs::file_type::not_found);
  EXPECT_EQ(t.read("keep/precious.txt"), "data");

  fs::create_symlink(t.path("gone"), t.path("broken"));
  ASSERT_TRUE(remove_path(t.path("broken")).has_value());
  EXPECT_EQ(fs::symlink_status(t.path("broken")).type(), fs::file_type::not_found);

  EXPECT_TRUE(remove_path(t.path("missing")).has_value());
}

TEST(RemovePath, AnEntryThatCannotBeReadIsAnErrorNotSuccess) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempTree t;
  t.write("locked/inner.txt", "x");
  ::chmod(t.path("locked").c_str(), 0);
  auto r = remove_path(t.path("locked/inner.txt"));
  ::chmod(t.path("locked").c_str(), 0755);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to remove path " + t.path("locked/inner.txt") +
                           ": Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(t.path("locked/inner.txt")));
}

TEST(RemovePath, LongNameFailureIsReported) {
  std::string long_path = "/tmp/" + std::string(300, 'z');
  auto r = remove_path(long_path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to remove path " + long_path + ": File name too long (os error 36)");
}

TEST(OpenPath, FoldersFilesCreationAndNonPaths) {
  TempTree t;
  t.write("doc.txt", "x");
  RecordingOpener opener;
  ASSERT_TRUE(open_path(t.path("doc.txt"), std::nullopt, opener).has_value());
  ASSERT_TRUE(open_path(t.path("new/deep"), true, opener).has_value());
  EXPECT_TRUE(fs::is_directory(t.path("new/deep")));
  EXPECT_EQ(opener.calls, (std::vector<std::string>{"file " + t.path("doc.txt"),
                                                    "folder " + t.path("new/deep")}));

  for (std::optional<bool> create : {std::optional<bool>{}, std::optional<bool>{false}}) {
    EXPECT_EQ(
        open_path(t.path("absent"), create, opener).error(),
        "Failed to open path " + t.path("absent") + ": No such file or directory (os error 2)");
  }
  EXPECT_EQ(open_path("https://example.com/x", std::nullopt, opener).error(),
            "Failed to open path https://example.com/x: No such file or directory (os error 2)");
  EXPECT_EQ(opener.calls.size(), 2u);

  t.write("f", "");
  EXPECT_TRUE(open_path(t.path("f/sub"), true, opener)
                  .error()
                  .starts_with("Failed to create directory " + t.path("f/sub") + ": "));
  opener.fail_with = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(
      open_path(t.root().string(), std::nullopt, opener).error(),
      "Failed to open folder " + t.root().string() + ": No such file or directory (os error 2)");
}

TEST(RevealInDir, ResolvesAndChecksBeforeAskingTheDesktop) {
  TempTree t;
  t.write("sub/item.txt", "");
  RecordingOpener opener;
  EXPECT_EQ(reveal_in_dir("", opener).error(),
            "Failed to reveal path : cannot make an empty path absolute");
  EXPECT_EQ(reveal_in_dir(t.path("sub/none"), opener).error(),
            "Failed to reveal path " + t.path("sub/none") + ": path doesn't exist");
  EXPECT_EQ(reveal_in_dir("/", opener).error(),
            "Failed to reveal path /: Path doesn't have a parent: /");

  auto saved = fs::current_path();
  fs::current_path(t.path("sub"));
  auto r = reveal_in_dir("./../sub/item.txt", opener);
  fs::current_path(saved);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(opener.calls, std::vector<std::string>{"reveal " + t.path("sub/item.txt")});
}

TEST(GetHomeDir, AnswersTheAccountsFolder) {
  auto home = get_home_dir();
  ASSERT_TRUE(home.has_value());
  EXPECT_TRUE(fs::is_directory(*home) || !home->empty());
}

}  // namespace
}  // namespace quarvel::misc
