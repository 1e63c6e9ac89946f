/*
 * Pins down the UTF-8 helpers: what the validator accepts, the text it reports for a fault, and
 * how the lossy converter substitutes U+FFFD.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace quarvel::common {
namespace {

TEST(Utf8, AcceptsValidTextIncludingByteOrderMarkAndFourByteForms) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("\xEF\xBB\xBFplain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
}

TEST(Utf8, ReportsWhereAndHowLongTheFaultIs) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The length counts the bytes that still formed a valid prefix, so E2 82 before y gives 2, while
  // a wrong lead or second byte gives 1. A sequence cut off by the end of the text is called
  // incomplete and has no length.
  const Case cases[] = {
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"x\xE2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"abc\xE2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto r = validate_utf8(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(Utf8, LossyReplacesEachFaultOnce) {
  // The literals are split because \xFFb would be read as one hex escape. The two bytes E2 82 form
  // one fault and give one replacement.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace quarvel::common
