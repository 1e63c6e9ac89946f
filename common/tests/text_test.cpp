/*
 * Checks escape_control against a table of exact outputs. The NUL case passes its length, 5,
 * because a string built from the bare literal would stop at the embedded zero byte.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace quarvel::common {
namespace {

TEST(EscapeControl, KeepsPlainTextAndEscapesWhatCouldForgeALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text é", "plain text é"},
      {"a\nINFO forged", "a\\nINFO forged"},
      {"cr\rlf\n", "cr\\rlf\\n"},
      {"tab\t", "tab\\t"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x1b[31mred", "\\u001b[31mred"},
      {"del\x7f", "del\\u007f"},
      {"back\\n", "back\\\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quarvel::common
