// Colour on the console follows the terminal behind standard output, which these cases swap
// through POSIX descriptors: a pseudo-terminal, or /dev/null.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/logging/logging.h"
#include "platform/environment.h"

namespace quarvel::app {
namespace {

// Standard output pointed at a pseudo-terminal for the length of one test.
class OnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    saved_stdout_ = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::close(slave);
  }
  void TearDown() override {
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
    ::close(master_);
    (void)platform::unset_env("NO_COLOR");  // nothing to do if it fails
  }
  int master_ = -1;
  int saved_stdout_ = -1;
};

TEST_F(OnTerminal, ColourUnlessNoColorAsksOtherwise) {
  ASSERT_FALSE(platform::unset_env("NO_COLOR"));
  EXPECT_TRUE(default_console_colour());
  ASSERT_FALSE(platform::set_env("NO_COLOR", "1"));
  EXPECT_FALSE(default_console_colour());
  ASSERT_FALSE(platform::set_env("NO_COLOR", ""));
  EXPECT_TRUE(default_console_colour()) << "an empty NO_COLOR means no wish";
}

TEST(ConsoleColour, NoColourWhenStandardOutputIsNotATerminal) {
  ASSERT_FALSE(platform::unset_env("NO_COLOR"));
  int saved = ::dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  const bool colour = default_console_colour();
  ::dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);
  EXPECT_FALSE(colour);
}

}  // namespace
}  // namespace quarvel::app
