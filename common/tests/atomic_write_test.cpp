#include "common/atomic_write.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/io_error.h"
#include "common/path_parts.h"
#include "common/testing/temp_dir.h"

namespace quarvel::common {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> names(const fs::path& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir temp_{"qv-atomic"};
  const fs::path dir_ = temp_.path();
};

TEST_F(AtomicWrite, CreatesMissingParentsReplacesContentAndLeavesNoTemporaryFile) {
  fs::path target = dir_ / "a" / "b" / "notes.md";
  ASSERT_TRUE(write_file_atomically(target.string(), "first").has_value());
  ASSERT_TRUE(write_file_atomically(target.string(), std::string("se\0cond\r\n", 9)).has_value());
  EXPECT_EQ(read(target), std::string("se\0cond\r\n", 9));
  EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"notes.md"});

  ASSERT_TRUE(write_file_atomically(target.string(), "").has_value());
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(AtomicWrite, AReplacedFileKeepsItsModeAndANewFileGetsTheUsualOne) {
  const fs::path secret = dir_ / "secret";
  ASSERT_TRUE(write_file_atomically(secret.string(), "v1").has_value());
  const auto usual = fs::status(secret).permissions();
  for (const auto mode : {fs::perms::owner_read | fs::perms::owner_write,
                          fs::perms::owner_read | fs::perms::group_read,
                          fs::perms::owner_all | fs::perms::group_exec}) {
    fs::permissions(secret, mode);
    ASSERT_TRUE(write_file_atomically(secret.string(), "v2").has_value());
    EXPECT_EQ(fs::status(secret).permissions(), mode);
    EXPECT_EQ(read(secret), "v2");
  }
  ASSERT_TRUE(write_file_atomically((dir_ / "fresh").string(), "x").has_value());
  EXPECT_EQ(fs::status(dir_ / "fresh").permissions(), usual);
}

TEST_F(AtomicWrite, TargetThatCannotBeReplacedStaysAndTemporaryFileIsRemoved) {
  fs::path target = dir_ / "busy";
  fs::create_directories(target / "child");
  auto r = write_file_atomically(target.string(), "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code.value(), EISDIR);
  EXPECT_TRUE(r.error().kept_temp_path.empty());
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_EQ(names(dir_), std::vector<std::string>{"busy"});
}

TEST_F(AtomicWrite, ParentThatIsAFileFailsBeforeAnyTemporaryFileExists) {
  std::ofstream(dir_ / "file") << "x";
  auto r = write_file_atomically((dir_ / "file" / "t.txt").string(), "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(names(dir_), std::vector<std::string>{"file"});
}

TEST_F(AtomicWrite, KeepsTheTemporaryFileWhenTheTargetWasRemovedAndTheRetryFails) {
  fs::path target = dir_ / "state.json";
  std::ofstream(target) << "old";
  auto ops = default_atomic_write_ops();
  ops.rename = [](const std::string&, const std::string&) { return EACCES; };
  auto r = write_file_atomically(target.string(), "new", ops);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code.value(), EACCES);
  ASSERT_FALSE(r.error().kept_temp_path.empty());
  EXPECT_EQ(read(r.error().kept_temp_path), "new");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(AtomicWrite, FailedRemovalOfTheTargetReportsItsErrorAndCleansUp) {
  fs::path target = dir_ / "state.json";
  std::ofstream(target) << "old";
  auto ops = default_atomic_write_ops();
  auto real_remove = ops.remove_file;
  ops.rename = [](const std::string&, const std::string&) { return EBUSY; };
  ops.remove_file = [&](const std::string& p) {
    return p == target.string() ? EPERM : real_remove(p);
  };
  auto r = write_file_atomically(target.string(), "new", ops);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code.value(), EPERM);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"state.json"});
}

TEST(AtomicTempName, IsFormedFromTheTargetNameOrTemp) {
  EXPECT_EQ(atomic_temp_name("dir/notes.md", 42, 1700000000123456789ull),
            ".notes.md.42.1700000000123456789.tmp");
  EXPECT_EQ(atomic_temp_name("/", 1, 2), ".temp.1.2.tmp");
  EXPECT_EQ(atomic_temp_name("x/..", 1, 2), ".temp.1.2.tmp");
  EXPECT_EQ(atomic_temp_name("d/\xFF", 1, 2), ".temp.1.2.tmp");
}

TEST(PathParts, NamesParentsAndJoins) {
  EXPECT_EQ(path_file_name("a/b/report.txt"), "report.txt");
  EXPECT_EQ(path_file_name("a/b/"), "b");
  EXPECT_EQ(path_file_name("a/b/."), "b");
  EXPECT_EQ(path_file_name("a/.."), std::nullopt);
  EXPECT_EQ(path_file_name("/"), std::nullopt);
  EXPECT_EQ(path_file_name(""), std::nullopt);
  EXPECT_EQ(path_parent("a/b/c"), "a/b");
  EXPECT_EQ(path_parent("c"), "");
  EXPECT_EQ(path_parent("/c"), "/");
  EXPECT_EQ(path_parent("/"), std::nullopt);
  EXPECT_EQ(path_join("/out", "r.txt"), "/out/r.txt");
  EXPECT_EQ(path_join("/out/", "r.txt"), "/out/r.txt");
  EXPECT_EQ(path_join("", "r.txt"), "r.txt");
}

TEST(IoErrorText, SystemMessageWithCode) {
  EXPECT_EQ(IoError::from_errno(ENOENT).to_string(), "No such file or directory (os error 2)");
  EXPECT_TRUE(IoError::from_errno(ENOENT).is_not_found());
  EXPECT_TRUE(IoError::from_errno(ENOTDIR).is_not_found());
  EXPECT_FALSE(IoError::from_errno(EACCES).is_not_found());
  EXPECT_EQ(IoError::fixed("stream did not contain valid UTF-8").to_string(),
            "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace quarvel::common
