#include "common/strict_json.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace quarvel::common {
namespace {

TEST(ReadJson, ReadsOneValueWithOrderedKeysAndExactIntegers) {
  auto v = read_json(
      " {\"b\":1,\"a\":[true,null,\"x\"],\"big\":18446744073709551615,"
      "\"neg\":-9223372036854775808,\"f\":1.5} \n");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->dump(),
            "{\"a\":[true,null,\"x\"],\"b\":1,\"big\":18446744073709551615,\"f\":1.5,"
            "\"neg\":-9223372036854775808}");
  EXPECT_TRUE((*v)["big"].is_number_unsigned());
}

TEST(ReadJson, DuplicateMembersAreRefusedOrLastWins) {
  const char* text = R"({"pid":1,"o":{"k":1},"pid":2})";
  auto strict = read_json(text);
  ASSERT_FALSE(strict.has_value());
  EXPECT_NE(strict.error().find("pid"), std::string::npos);
  // The same name in different objects is no repetition.
  EXPECT_TRUE(read_json(R"({"k":1,"o":{"k":2},"a":[{"k":1},{"k":2}]})").has_value());

  auto lenient = read_json(text, {.refuse_duplicate_members = false});
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ((*lenient)["pid"], 2);
}

TEST(ReadJson, RefusesMalformedInputAndExcessiveDepth) {
  for (const char* bad :
       {"", "   ", "{", "[1,]", "{\"a\":1} x", "1 2", "{'a':1}", "\"\xff\"", "nul"}) {
    auto v = read_json(bad);
    EXPECT_FALSE(v.has_value()) << bad;
    if (!v) {
      EXPECT_FALSE(v.error().empty());
    }
  }
  // A NUL byte ends the input for the underlying lexer; what follows it must still count.
  for (const std::string& bad :
       {std::string("{}\0x", 4), std::string("[1] \0", 5), std::string("\0{}", 3)}) {
    EXPECT_FALSE(read_json(bad).has_value()) << bad.size();
  }
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read_json(nested(128)).has_value());
  auto deep = read_json(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().find("nesting"), std::string::npos);
  // A document far deeper than any stack could walk is refused without harm.
  EXPECT_FALSE(read_json(nested(1'000'000)).has_value());
  // The reader that keeps member order keeps the same limit.
  EXPECT_TRUE(read_ordered_json(nested(128)).has_value());
  EXPECT_EQ(read_ordered_json(nested(129)).error(), "nesting deeper than 128 levels");
}

TEST(ReadJson, TheOrderedReaderKeepsMembersAsTheTextGivesThem) {
  auto v =
      read_ordered_json(R"({"b":1,"a":{"z":2,"y":3},"b":4})", {.refuse_duplicate_members = false});
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->dump(), R"({"b":4,"a":{"z":2,"y":3}})");
  EXPECT_FALSE(read_ordered_json(R"({"b":1,"b":2})").has_value());
}

// Values built in the program (not read from text) are measured without recursion, so a check
// of one far deeper than the stack could walk is itself safe.
TEST(JsonDepth, IsMeasuredWithoutRecursion) {
  struct Case {
    nlohmann::json value;
    std::size_t levels;
    bool deeper;
  };
  const Case cases[] = {
      {nlohmann::json(1), 0, false},
      {nlohmann::json::array(), 0, true},
      {nlohmann::json::array(), 1, false},
      {nlohmann::json::parse("[1,{\"a\":[[]]},2]"), 3, true},
      {nlohmann::json::parse("[1,{\"a\":[[]]},2]"), 4, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nested_deeper_than(c.value, c.levels), c.deeper) << c.value << " " << c.levels;

  nlohmann::ordered_json deep = nlohmann::ordered_json::array();
  for (int i = 0; i < 100'000; ++i) deep = nlohmann::ordered_json::array({std::move(deep)});
  EXPECT_TRUE(nested_deeper_than(deep, kMaxJsonDepth));
  EXPECT_FALSE(nested_deeper_than(deep, 100'001));
}

TEST(JsonText, WritesInvalidUtf8AsReplacementCharacters) {
  const nlohmann::ordered_json value = {{"path", "/home/u/caf\xe9.txt"}, {"ok", "caf\xc3\xa9"}};
  EXPECT_THROW((void)value.dump(), nlohmann::json::type_error);
  EXPECT_EQ(json_text(value), "{\"path\":\"/home/u/caf\xef\xbf\xbd.txt\",\"ok\":\"caf\xc3\xa9\"}");
  EXPECT_EQ(json_text(nlohmann::json::array({1}), 2), "[\n  1\n]");
}

TEST(ReadJson, ErrorTextsStayUtf8WhateverTheInputHeld) {
  // The parser quotes the bytes it read last; cut inside a character, or bytes that are no
  // UTF-8 at all, must not make the error text itself invalid.
  for (const std::string& bad :
       {std::string("\xC3\xA9"), std::string("{\"pid\":\xE2\x82\xAC}"), std::string("[\"a\xFF\"]"),
        std::string("\xF0\x9F\x98"), std::string("tru\xC3\xA9")}) {
    auto v = read_json(bad);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(is_valid_utf8(v.error())) << v.error();
  }
}

TEST(ReadJson, OnlyWhitespaceMaySurroundTheValueAndOuterDuplicatesCanBeSingledOut) {
  auto bom = read_json("\xEF\xBB\xBF{}");
  ASSERT_FALSE(bom.has_value());
  EXPECT_NE(bom.error().find("byte-order mark"), std::string::npos);
  EXPECT_FALSE(read_json(" \xEF\xBB\xBF{}", {.refuse_duplicate_members = false}).has_value());
  EXPECT_TRUE(read_json(" \t\r\n{}\n").has_value());

  const JsonReadOptions outer{.refuse_duplicate_members = true, .duplicates_only_at_top = true};
  EXPECT_FALSE(read_json(R"({"pid":1,"pid":2})", outer).has_value());
  auto inner = read_json(R"({"pid":1,"extra":{"k":1,"k":2}})", outer);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ((*inner)["extra"]["k"], 2);
}

TEST(IsValidUtf8, AcceptsUnicodeAndRefusesMalformedSequences) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // stray continuation
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace quarvel::common
