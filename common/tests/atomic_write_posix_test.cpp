// Atomic-write cases that rest on POSIX permission bits and errno values.

#include <gtest/gtest.h>

#include <cerrno>

#include "common/atomic_write.h"
#include "common/io_error.h"
#include "common/tests/atomic_write_fixture.h"

namespace quarvel::common {
namespace {

// The usual mode is read from a file the first write created, not spelled out, so the test holds
// under any umask.
TEST_F(AtomicWrite, AReplacedFileKeepsItsModeAndANewFileGetsTheUsualOne) {
  const fs::path secret = dir_ / "secret";
  ASSERT_TRUE(write_file_atomically(secret.string(), "v1").has_value());
  const auto usual = fs::status(secret).permissions();
  // The modes are 0600, 0440 and 0710. The second takes the owner's write bit away, so the
  // replacement must succeed on a file that cannot itself be opened for writing by an ordinary
  // user.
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

// A folder stands where the file should go. The child inside it must survive, and the empty kept
// path together with the listing shows that the new content was not left under another name.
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

// ENOTDIR counts as not found as well as ENOENT, since a path that runs through a plain file names
// nothing. A fixed text carries no error number.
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
