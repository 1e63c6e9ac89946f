#include "plugins/misc/src/fs_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plugins/misc/src/copy_move.h"
#include "plugins/misc/src/text_files.h"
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

// A JSON text can carry a NUL. The system would only see the part before it, so without a check
// every command below acted on the existing entry "f" instead.
TEST(PathsHoldingANul, NameNoEntryAndTouchNothing) {
  TempTree t;
  t.write("f", "old");
  t.write("src", "new");
  fs::create_directory(t.path("dir"));
  const std::string f = t.path("f");
  const std::string bad = f + std::string("\0x", 2);
  const std::string dir_bad = t.path("dir") + std::string("\0y", 2);
  const std::string why = "path contains a NUL character";
  RecordingOpener opener;

  struct Case {
    const char* what;
    std::string answer;
    std::string expected;
  };
  auto text = [](const auto& r) -> std::string { return r ? "success" : r.error(); };
  const Case cases[] = {
      {"path_exists", path_exists(bad) ? "true" : "false", "false"},
      {"get_path_kind", text(get_path_kind(bad)), "Failed to stat path " + bad + ": " + why},
      {"get_file_size", text(get_file_size(bad)),
       "Failed to get file metadata " + bad + ": " + why},
      {"list_dir", text(list_dir(dir_bad)), "Failed to read directory " + dir_bad + ": " + why},
      {"ensure_dir", text(ensure_dir(dir_bad)),
       "Failed to create directory " + dir_bad + ": " + why},
      {"remove_path", text(remove_path(bad)), "Failed to remove path " + bad + ": " + why},
      {"remove_path dir", text(remove_path(dir_bad)),
       "Failed to remove path " + dir_bad + ": " + why},
      {"open_path", text(open_path(bad, std::nullopt, opener)),
       "Failed to open path " + bad + ": " + why},
      {"open_path create", text(open_path(dir_bad, true, opener)),
       "Failed to create directory " + dir_bad + ": " + why},
      {"reveal_in_dir", text(reveal_in_dir(bad, opener)),
       "Failed to reveal path " + bad + ": path doesn't exist"},
      {"read_text_file", text(read_text_file(bad)), "Failed to read file " + bad + ": " + why},
      {"write_text_file", text(write_text_file(bad, "lost")),
       "Failed to write file " + bad + " atomically: " + why},
      {"append_text_file", text(append_text_file(bad, "lost")),
       "Failed to open file " + bad + ": " + why},
      {"write_base64_file", text(write_base64_file(bad, "bG9zdA==")),
       "Failed to write binary file " + bad + ": " + why},
      {"copy_file src", text(copy_file(bad, t.path("out"))), "Source file does not exist: " + bad},
      {"copy_file destDir", text(copy_file(t.path("src"), dir_bad)),
       "Failed to create destination directory " + dir_bad + ": " + why},
      {"move_path src", text(move_path(bad, t.path("moved"))),
       "Source path does not exist: " + bad},
      {"move_path dest", text(move_path(t.path("src"), bad)), "Failed to copy file: " + why},
      {"move_path dir dest", text(move_path(t.path("dir"), bad)),
       "Failed to copy directory: " + why},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, c.expected) << c.what;
  EXPECT_TRUE(batch_read_text_files({bad, f}) == (TextsByPath{{f, "old"}}));
  EXPECT_TRUE(opener.calls.empty());
  EXPECT_EQ(t.read("f"), "old");
  EXPECT_EQ(t.read("src"), "new");
  EXPECT_EQ(t.names(), (std::vector<std::string>{"dir", "f", "src"}));
  EXPECT_TRUE(t.names("dir").empty());
}

TEST(GetHomeDir, AnswersTheAccountsFolder) {
  auto home = get_home_dir();
  ASSERT_TRUE(home.has_value());
  EXPECT_TRUE(fs::is_directory(*home) || !home->empty());
}

}  // namespace
}  // namespace quarvel::misc
