/*
 * Runs a body through run_on_thread and checks the thread's identity, stack size and name as seen
 * from inside it.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "platform/thread.h"

namespace quarvel::platform {
namespace {

TEST(RunOnThread, RunsOnItsOwnThreadWithTheStackAskedForAndWaits) {
  constexpr std::size_t kStack = 24u << 20;
  std::size_t stack = 0;
  std::thread::id ran_on;
  // Linux limits thread names to 15 characters and a closing zero.
  char name[16] = {};
  auto ran = run_on_thread("stack-test", kStack, [&] {
    ran_on = std::this_thread::get_id();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // The system may round the size up, so more than 24 MiB is fine.
  EXPECT_GE(stack, kStack);
  EXPECT_STREQ(name, "stack-test");
}

}  // namespace
}  // namespace quarvel::platform
