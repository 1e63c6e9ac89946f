// The text-file commands where they rest on POSIX: a rewrite keeps the file's mode, and readers
// never see it half-written (on Windows a reader holding the file open blocks the replacement,
// so the same loop cannot run there).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plugins/misc/src/text_files.h"
#include "plugins/misc/tests/files_test_support.h"

namespace quarvel::misc {
namespace {

using testing::TempTree;

TEST(WriteBase64File, ReadersSeeTheOldOrTheNewFileWholeAndItsModeStays) {
  TempTree t;
  const std::string target = t.path("data.bin");
  const std::string a(96 << 10, 'a'), b(96 << 10, 'b');
  std::string a_text, b_text;
  for (std::size_t i = 0; i < a.size() / 3; ++i) {
    a_text += "YWFh";  // "aaa"
    b_text += "YmJi";  // "bbb"
  }
  ASSERT_TRUE(write_base64_file(target, a_text).has_value());
  ::chmod(target.c_str(), 0600);
  // A file truncated and rewritten in place is empty or cut for a moment, and stays so when
  // the process dies then.
  const int bad = testing::bad_looks_while(
      40,
      [&] {
        ASSERT_TRUE(write_base64_file(target, b_text).has_value());
        ASSERT_TRUE(write_base64_file(target, a_text).has_value());
      },
      [&] {
        const std::string now = t.read("data.bin");
        return now == a || now == b;
      });
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(std::filesystem::status(target).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace quarvel::misc
