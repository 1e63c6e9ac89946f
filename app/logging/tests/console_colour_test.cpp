/*
 * Checks the default choice of console colour against the real standard output, which is
 * redirected to a pseudo-terminal or to /dev/null and then restored. NO_COLOR is changed for the
 * whole process, so each case sets the state it needs first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "app/logging/logging.h"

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
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // Kept so that TearDown can put the original output back.
    saved_stdout_ = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::close(slave);
  }
  void TearDown() override {
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
    ::close(master_);
    ::unsetenv("NO_COLOR");
  }
  int master_ = -1;
  int saved_stdout_ = -1;
};

TEST_F(OnTerminal, ColourUnlessNoColorAsksOtherwise) {
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(default_console_colour());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(default_console_colour());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(default_console_colour()) << "an empty NO_COLOR means no wish";
}

TEST(ConsoleColour, NoColourWhenStandardOutputIsNotATerminal) {
  int saved = ::dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::unsetenv("NO_COLOR");
  // Stored and checked only after standard output is restored, so a failure message is not lost in
  // /dev/null.
  const bool colour = default_console_colour();
  ::dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);
  EXPECT_FALSE(colour);
}

}  // namespace
}  // namespace quarvel::app
