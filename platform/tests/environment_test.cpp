/*
 * Checks that setting, reading, removing and snapshotting variables agree with one another and
 * with the C library, that unusable names and values are refused, and that snapshots can run
 * beside a writer. set_env and unset_env return an error code, so a false result means success.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace quarvel::platform {
namespace {

TEST(Environment, SetGetUnsetAndSnapshotAgree) {
  const std::string name = "QUARVEL_ENV_TEST_VAR";
  ASSERT_FALSE(set_env(name, "a=b c"));
  EXPECT_EQ(get_env(name), "a=b c");
  EXPECT_EQ(environment_snapshot().at(name), "a=b c");
  // Libraries read the C library's copy (on Windows the runtime keeps one of its own).
  ASSERT_NE(std::getenv(name.c_str()), nullptr);
  EXPECT_STREQ(std::getenv(name.c_str()), "a=b c");
  // An empty value is a value, not a removal.
  ASSERT_FALSE(set_env(name, ""));
  EXPECT_EQ(get_env(name), "");
  ASSERT_FALSE(unset_env(name));
  EXPECT_EQ(get_env(name), std::nullopt);
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
  EXPECT_FALSE(environment_snapshot().contains(name));
  EXPECT_FALSE(unset_env(name)) << "removing an unset variable succeeds";
}

TEST(Environment, RefusesNamesThatWouldChangeAnotherVariable) {
  // An entry is stored as name=value, so "A=B" as a name would set A, and a NUL would cut the
  // third name down to A.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("A=B"), std::string_view("A\0B", 3)}) {
    EXPECT_EQ(set_env(bad, "x"), std::errc::invalid_argument);
    EXPECT_EQ(get_env(bad), std::nullopt);
  }
  EXPECT_EQ(set_env("QUARVEL_ENV_TEST_NUL", std::string_view("a\0b", 3)),
            std::errc::invalid_argument);
}

TEST(Environment, WritesWhileAnotherThreadSnapshotsNeverTear) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) (void)set_env("QUARVEL_ENV_TEST_RACE", std::to_string(i));
    // Set after the last write, so the main thread keeps taking snapshots while values change.
    stop = true;
  });
  while (!stop) {
    auto env = environment_snapshot();
    auto it = env.find("QUARVEL_ENV_TEST_RACE");
    if (it != env.end()) {
      // Each value written has at least one digit, so an empty one would be a half-made change.
      EXPECT_FALSE(it->second.empty());
    }
  }
  writer.join();
  (void)unset_env("QUARVEL_ENV_TEST_RACE");
}

}  // namespace
}  // namespace quarvel::platform
