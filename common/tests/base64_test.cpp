/*
 * Checks base64 in both directions: encoded bytes must decode to themselves, and malformed text
 * must be refused with an exact message. The error cases pin which fault is reported, and at which
 * offset, when a text has several.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace quarvel::common {
namespace {

TEST(Base64, RoundTripsEveryTailLengthAndAllByteValues) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
    std::string bytes = all.substr(0, n);
    std::string text = base64_encode(bytes);
    // Each started group of three bytes gives four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST(Base64, StrictDecoderNamesTheFirstFault) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Offsets count from 0 and symbols are unsigned byte values, so 0xC3 is 195. In "Zh==" the h
  // stands for 100001, whose low four bits belong to no byte and must be zero. The last literal is
  // split so that the A's are not read as part of the hex escape.
  const Case cases[] = {
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"a-b_", "Invalid symbol 45, offset 1."},
      {"Zm8", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zm8==", "Invalid symbol 61, offset 3."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"====", "Invalid symbol 61, offset 0."},
      {"\xc3\xa9"
       "AAA",
       "Invalid symbol 195, offset 0."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace quarvel::common
