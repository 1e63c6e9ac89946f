// The store's cases that rest on POSIX: named pipes and devices put in a store's place.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/tests/store_fixture.h"

namespace quarvel::shell::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;

// Another program may put anything at a store's path: a pipe without a writer or a link to an
// endless device is refused at once, with the reason, and nothing is cached.
TEST_F(StoreTest, PipesAndDevicesAreRefusedWithoutWaiting) {
  fs::create_directories(folder());
  ASSERT_EQ(::mkfifo((folder() / "pipe.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", folder() / "zero.json");
  const std::string not_regular = "not a regular file (pipes, sockets and devices are not read)";
  for (const char* name : {"pipe.json", "zero.json"}) {
    const std::string error = fails("load", {{"path", name}});
    EXPECT_EQ(error, "failed to read " + (folder() / name).string() + ": " + not_regular);
    EXPECT_EQ(ok("get_store", {{"path", name}}), Json(nullptr)) << name;
  }
}

}  // namespace
}  // namespace quarvel::shell::store
