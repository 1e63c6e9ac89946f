/*
 * Pins down how an exit status reads as text and when a task listing names a process id.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

namespace quarvel::platform {
namespace {

TEST(ProcessTest, ExitStatusTexts) {
  EXPECT_EQ((ExitStatus{0, std::nullopt}).to_string(), "exit code: 0");
  EXPECT_EQ((ExitStatus{3, std::nullopt}).to_string(), "exit code: 3");
  // Unlike the small codes above, this one is expected in hexadecimal.
  EXPECT_EQ((ExitStatus{0xC0000005, std::nullopt}).to_string(), "exit code: 0xc0000005");
  EXPECT_EQ((ExitStatus{std::nullopt, 15}).to_string(), "signal: 15");
}

TEST(ProcessTest, TaskListLinesNameAPidOnlyAsAQuotedField) {
  const std::string listing = "\"agent.exe\",\"12\",\"Console\",\"1\",\"10,000 K\"\r\n";
  EXPECT_TRUE(task_list_names_pid(listing, 12));
  // 123 starts with 12 and 312 ends with it, so both quotes must take part in the match.
  EXPECT_FALSE(task_list_names_pid("\"a.exe\",\"123\",\"x\",\"312\"\r\n", 12));
  EXPECT_FALSE(task_list_names_pid(
      "INFO: No tasks are running which match the specified criteria.\r\n", 12));
}

}  // namespace
}  // namespace quarvel::platform
