#include "app/frontend_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tests/commands_fixture.h"

namespace quarvel::app {
namespace {

using shell::Json;
using testing::AppCommandsTest;
using testing::CapturedLog;
using testing::field_keys;
using testing::field_of;

const std::string kMarker = "\u2026 [truncated]";

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class FrontendLogTest : public AppCommandsTest {
 protected:
  void SetUp() override {
    capture_ = CapturedLog::global();
    if (!capture_) GTEST_SKIP() << "another output already holds the process-wide logger";
    AppCommandsTest::SetUp();
    capture_->take_records("frontend");
  }

  // Sends one request and answers the records it wrote under the target "frontend".
  std::vector<log::Record> send(const Json& req) {
    auto r = invoke("frontend_log", Json{{"req", req}});
    EXPECT_EQ(r, shell::InvokeResult(Json(nullptr))) << req.dump();
    return capture_->take_records("frontend");
  }

  log::Record send_one(const Json& req) {
    auto records = send(req);
    if (records.size() != 1) {
      ADD_FAILURE() << "expected one record for " << req.dump() << ", got " << records.size();
      return {};
    }
    return records.front();
  }

  std::shared_ptr<CapturedLog> capture_;
};

Json request(std::string level, std::string target, std::string message,
             std::optional<std::string> context = std::nullopt) {
  Json req{{"level", level}, {"target", target}, {"message", message}};
  if (context) req["context"] = *context;
  return req;
}

TEST_F(FrontendLogTest, TargetIsTrimmedAndReducedToASafeCharacterSet) {
  struct Case {
    std::string target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  my.module:sub-1  ", "frontend::my.module:sub-1"},
      {"a b/c", "frontend::a_b_c"},
      {"\xC3\xA9", "frontend::_"},                   // one two-byte letter
      {"\xE6\x97\xA5\xE6\x9C\xAC", "frontend::__"},  // two three-byte letters
      {"\xF0\x9F\x98\x80x", "frontend::_x"},         // a four-byte character
      {"", "frontend::unknown"},
      {"   ", "frontend::unknown"},
      {"\t\n\xE3\x80\x80", "frontend::unknown"},  // ASCII and ideographic blanks only
      {"\xE3\x80\x80mod\xC2\xA0", "frontend::mod"},
      {"in side", "frontend::in_side"},
      {"x\ny", "frontend::x_y"},
      {"Mod_1.a-b:c", "frontend::Mod_1.a-b:c"},
  };
  for (const auto& c : cases) {
    auto record = send_one(request("info", c.target, "m"));
    EXPECT_EQ(field_of(record, "frontend_target"), c.expected) << Json(c.target).dump();
  }
}

TEST_F(FrontendLogTest, MessageAndContextAreCutByCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string han = "\xE4\xB8\xAD";  // one character, three bytes
  const std::vector<Case> cases = {
      {repeat("a", 512), 512, repeat("a", 512)},
      {repeat("a", 513), 512, repeat("a", 512) + kMarker},
      {repeat(han, 512), 512, repeat(han, 512)},
      {repeat(han, 600), 512, repeat(han, 512) + kMarker},
      {"", 512, ""},
      {repeat("c", 4096), 4096, repeat("c", 4096)},
      {repeat("c", 4097), 4096, repeat("c", 4096) + kMarker},
      {repeat(han, 5000), 4096, repeat(han, 4096) + kMarker},
  };
  for (const auto& c : cases) {
    const bool is_message = c.limit == 512;
    auto record =
        send_one(is_message ? request("info", "t", c.text) : request("info", "t", "m", c.text));
    const std::string got = is_message ? record.message : field_of(record, "context").value_or("?");
    EXPECT_EQ(got, c.expected) << (is_message ? "message" : "context") << " of " << c.text.size()
                               << " bytes";
  }
  EXPECT_EQ(truncate_log_text("abc", 0), kMarker);
  EXPECT_EQ(truncate_log_text("", 0), "");
}

TEST_F(FrontendLogTest, LevelWordChoosesTheEventAndWhetherTheContextIsWritten) {
  struct Case {
    std::string level;
    bool with_context;
    log::Level expected;
    std::vector<std::string> fields;
  };
  const std::vector<std::string> two = {"frontend_target"};
  const std::vector<std::string> three = {"frontend_target", "context"};
  const std::vector<Case> cases = {
      {"debug", true, log::Level::debug, three}, {"info", true, log::Level::info, three},
      {"warn", true, log::Level::warn, three},   {"error", true, log::Level::error, three},
      {"debug", false, log::Level::debug, two},  {"info", false, log::Level::info, two},
      {"warn", false, log::Level::warn, two},    {"error", false, log::Level::error, two},
      {"trace", true, log::Level::info, two},    {"trace", false, log::Level::info, two},
      {"Warn", true, log::Level::info, two},     {"INFO", true, log::Level::info, two},
      {"Error", false, log::Level::info, two},   {"", true, log::Level::info, two},
      {"warn ", true, log::Level::info, two},
  };
  for (const auto& c : cases) {
    auto record =
        send_one(request(c.level, "mod", "hello",
                         c.with_context ? std::optional<std::string>("ctx") : std::nullopt));
    EXPECT_EQ(record.level, c.expected) << "'" << c.level << "' context=" << c.with_context;
    EXPECT_EQ(field_keys(record), c.fields) << "'" << c.level << "' context=" << c.with_context;
    EXPECT_EQ(record.target, "frontend");
    EXPECT_EQ(record.message, "hello");
  }
  // Every unrecognised word is the same statement as plain "info" without a context.
  auto info = send_one(request("info", "t", "m"));
  auto other = send_one(request("verbose", "t", "m", "dropped"));
  EXPECT_EQ(info.file, other.file);
  EXPECT_EQ(info.line, other.line);
}

TEST_F(FrontendLogTest, ArrayFormAndNullContextAreAccepted) {
  auto record = send_one(Json{"warn", "mod", "m", nullptr});
  EXPECT_EQ(record.level, log::Level::warn);
  EXPECT_EQ(field_keys(record), (std::vector<std::string>{"frontend_target"}));

  record = send_one(Json{"error", "mod", "m", "ctx"});
  EXPECT_EQ(record.level, log::Level::error);
  EXPECT_EQ(field_of(record, "context"), "ctx");

  Json with_null = request("warn", "t", "m");
  with_null["context"] = nullptr;
  with_null["extra"] = {1, 2};  // unknown members are ignored
  record = send_one(with_null);
  EXPECT_EQ(record.level, log::Level::warn);
  EXPECT_EQ(field_keys(record), (std::vector<std::string>{"frontend_target"}));
}

TEST_F(FrontendLogTest, LineBreaksFromTheFrontEndCannotForgeRecords) {
  auto record = send_one(request("error", "t", "first\nERROR forged", "a\r\nb\x1b[31m"));
  // Escaped once, by the logger: a visible "\n", not a doubled backslash.
  EXPECT_EQ(record.message, "first\\nERROR forged");
  EXPECT_EQ(field_of(record, "context"), "a\\r\\nb\\u001b[31m");
}

TEST_F(FrontendLogTest, UndecodableRequestIsRefusedAndLogsNothing) {
  const std::string prefix = "invalid args `req` for command `frontend_log`: ";
  struct Case {
    Json args;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {Json::object(), "command frontend_log missing required key req"},
      {{{"req", "text"}}, "invalid type: string \"text\", expected struct FrontendLogRequest"},
      {{{"req", 7}}, "invalid type: integer `7`, expected struct FrontendLogRequest"},
      {{{"req", nullptr}}, "invalid type: null, expected struct FrontendLogRequest"},
      {{{"req", {{"target", "t"}, {"message", "m"}}}}, "missing field `level`"},
      {{{"req", Json::object()}}, "missing field `level`"},
      {{{"req", {{"level", "info"}, {"message", "m"}}}}, "missing field `target`"},
      {{{"req", {{"level", "info"}, {"target", "t"}}}}, "missing field `message`"},
      {{{"req", {{"level", 1}, {"target", "t"}, {"message", "m"}}}},
       "invalid type: integer `1`, expected a string"},
      {{{"req", {{"level", "info"}, {"target", "t"}, {"message", nullptr}}}},
       "invalid type: null, expected a string"},
      {{{"req", {{"level", "info"}, {"target", "t"}, {"message", "m"}, {"context", 5}}}},
       "invalid type: integer `5`, expected a string"},
      {{{"req", {"info", "t", "m"}}},
       "invalid length 3, expected struct FrontendLogRequest with 4 elements"},
      {{{"req", {"info", "t", "m", nullptr, "x"}}},
       "invalid length 5, expected struct FrontendLogRequest with 4 elements"},
      {{{"req", Json::array()}},
       "invalid length 0, expected struct FrontendLogRequest with 4 elements"},
      {{{"req", {"info", 2, "m", nullptr}}}, "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = invoke("frontend_log", c.args);
    EXPECT_EQ(r, shell::InvokeResult(std::unexpected(Json(prefix + c.cause)))) << c.args.dump();
    EXPECT_TRUE(capture_->take_records("frontend").empty()) << c.args.dump();
  }
}

}  // namespace
}  // namespace quarvel::app
