// Atomic-write cases that rest on Windows sharing rules.

#include <gtest/gtest.h>

#include <fstream>

#include "common/atomic_write.h"
#include "common/io_error.h"
#include "common/tests/atomic_write_fixture.h"

namespace quarvel::common {
namespace {

// A C++ stream shares its file for reading and writing but not for deletion: while it is open,
// the file can neither be renamed over nor removed.
TEST_F(AtomicWrite, ATargetHeldOpenWithoutDeleteSharingStaysAndTheRemovalErrorIsAnswered) {
  const fs::path target = dir_ / "held.txt";
  std::ofstream(target) << "old";
  std::ifstream holder(target, std::ios::binary);
  ASSERT_TRUE(holder.is_open());

  auto r = write_file_atomically(target.string(), "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code.value(), 32) << r.error().code.message();  // sharing violation
  EXPECT_TRUE(r.error().kept_temp_path.empty());
  EXPECT_EQ(IoError(r.error().code).to_string(),
            io_error_text(std::error_code(32, std::system_category())));
  holder.close();
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"held.txt"});
}

}  // namespace
}  // namespace quarvel::common
