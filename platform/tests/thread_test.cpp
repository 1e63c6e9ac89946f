#include "platform/thread.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quarvel::platform {
namespace {

// The body runs on a thread of its own, may use far more stack than a default thread has, and
// the call returns only once it has finished.
TEST(RunOnThread, BodyFinishesOnAnotherThreadWithALargeStack) {
  std::thread::id ran_on;
  bool finished = false;
  auto ran = run_on_thread("big-stack", 64u << 20, [&] {
    ran_on = std::this_thread::get_id();
    volatile char big[16u << 20];  // more than a default stack on Windows (1 MiB)
    big[0] = 1;
    big[sizeof big - 1] = 2;
    finished = big[0] + big[sizeof big - 1] == 3;
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(finished);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace quarvel::platform
