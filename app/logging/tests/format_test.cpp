/*
 * Compares the text that format_line makes of a log record with exact expected lines, for the
 * file, colour console and plain console styles. The make helper builds records with a fixed time
 * and source location, and the fixture pins the time zone to UTC, so the time of day in the
 * expected text holds on any machine. Further tests cover the colour codes, a partly known source
 * location, the span predicate and the conversion to local time.
 */
#include "app/logging/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "app/logging/tests/ansi_text.h"
#include "platform/environment.h"

namespace quarvel::app {
namespace {

using namespace std::chrono;

// The time zone is state of the whole process, so it is saved before each test and put back
// afterwards; tests may change TZ themselves and rely on TearDown to undo it.
class LineFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_tz_ = platform::get_env("TZ");
    ASSERT_FALSE(platform::set_env("TZ", "UTC"));
    // Makes the C library take up the new TZ value; changing the variable alone need not affect
    // later local time conversions.
    tzset();
  }
  void TearDown() override {
    if (saved_tz_)
      (void)platform::set_env("TZ", *saved_tz_);
    else
      (void)platform::unset_env("TZ");
    tzset();
  }
  // Empty when TZ was not set before the test, in which case TearDown removes the variable instead
  // of setting it to an empty string.
  std::optional<std::string> saved_tz_;
};

// 2026-12-17 14:03:27.045 UTC
const system_clock::time_point when =
    sys_days{year{2026} / December / 17} + hours{14} + minutes{3} + seconds{27} + milliseconds{45};

// Fills in the same time, file and line for each record, so a case only spells out what differs. A
// test that needs another source location overwrites it afterwards.
log::Record make(log::Level level, std::string target, std::string message, log::Fields fields,
                 std::vector<log::SpanInfo> spans = {}) {
  log::Record r;
  r.time = when;
  r.level = level;
  r.target = std::move(target);
  r.message = std::move(message);
  r.fields = std::move(fields);
  r.file = "app/lib.cpp";
  r.line = 42;
  r.spans = std::move(spans);
  return r;
}

TEST_F(LineFormat, FileAndConsoleLinesForEachKindOfRecord) {
  struct Case {
    log::Record record;
    std::string file_line;
  };
  // Values made with log::str appear in quotes, those made with log::field bare, as in
  // trigger="startup" beside error=window gone. Level names are padded to five characters, and an
  // empty message leaves no double space before the first field.
  const std::vector<Case> cases = {
      {make(log::Level::info, "quarvel_lib", "Application bootstrap context",
            {log::field("build_git_dirty", true), log::field("port", 51834),
             log::str("build_profile", "prod")}),
       "14:03:27.045  INFO quarvel_lib: Application bootstrap context build_git_dirty=true "
       "port=51834 build_profile=\"prod\"\n"},
      {make(log::Level::error, "quarvel_lib", "Failed to show main window",
            {log::str("trigger", "startup"), log::field("error", "window gone")}),
       "14:03:27.045 ERROR quarvel_lib: Failed to show main window trigger=\"startup\" "
       "error=window gone\n"},
      {make(log::Level::warn, "gateway::stdout", "[Gateway] line", {}),
       "14:03:27.045  WARN gateway::stdout: [Gateway] line\n"},
      {make(log::Level::debug, "frontend", "clicked",
            {log::str("frontend_target", "frontend::ui"), log::str("context", "")}),
       "14:03:27.045 DEBUG frontend: clicked frontend_target=\"frontend::ui\" context=\"\"\n"},
      {make(log::Level::trace, "quarvel_lib::commands", "", {log::field("n", 1)}),
       "14:03:27.045 TRACE quarvel_lib::commands: n=1\n"},
      {make(log::Level::info, "quarvel_lib::ext", "inside", {},
            {{log::Level::info, "quarvel_lib::ext", "setup_local_ai"},
             {log::Level::info, "quarvel_lib", "inner"}}),
       "14:03:27.045  INFO setup_local_ai:inner: quarvel_lib::ext: inside\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_line);
    EXPECT_EQ(format_line(c.record, LineStyle::file), c.file_line);

    // The console line is the file line with the source location after the target.
    std::string expected_console = c.file_line;
    // The leading space and the closing colon pin the match to the target itself, so span names in
    // front of it are passed over: in "setup_local_ai:inner: quarvel_lib::ext: inside" the
    // location goes in after "quarvel_lib::ext:".
    const std::string target_part = " " + c.record.target + ":";
    expected_console.insert(expected_console.find(target_part) + target_part.size(),
                            " app/lib.cpp:42:");
    const std::string console = format_line(c.record, LineStyle::console);
    EXPECT_EQ(strip_ansi(console), expected_console);
    EXPECT_NE(console, strip_ansi(console)) << "a colour console gets colour codes";
    EXPECT_EQ(format_line(c.record, LineStyle::console_plain), expected_console)
        << "a plain console gets the same line without a single escape code";
  }
}

TEST_F(LineFormat, ConsoleColoursLevelAndDimsTheFrame) {
  const auto line = format_line(
      make(log::Level::warn, "quarvel_lib", "hello", {log::str("k", "v")}), LineStyle::console);
  // Code 2 dims, 33 is yellow, 3 is italic and 0 resets. The padding of the level lies inside its
  // colour, and the message and the field's value carry no codes.
  EXPECT_EQ(line,
            "\x1b[2m14:03:27.045\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mquarvel_lib:\x1b[0m "
            "\x1b[2mapp/lib.cpp:42:\x1b[0m hello \x1b[3mk\x1b[0m\x1b[2m=\x1b[0m\"v\"\n");
}

TEST_F(LineFormat, ConsoleShowsOnlyTheSourceLocationItKnows) {
  struct Case {
    std::string file;
    std::uint32_t line;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"app/lib.cpp", 42, "14:03:27.045  INFO spdlog: app/lib.cpp:42: m\n"},
      {"vendor/x.cpp", 0, "14:03:27.045  INFO spdlog: vendor/x.cpp: m\n"},
      {"", 0, "14:03:27.045  INFO spdlog: m\n"},
  };
  for (const auto& c : cases) {
    auto record = make(log::Level::info, "spdlog", "m", {});
    record.file = c.file;
    record.line = c.line;
    EXPECT_EQ(strip_ansi(format_line(record, LineStyle::console)), c.expected) << c.file;
  }
}

TEST_F(LineFormat, SpansTheOutputFiltersOutAreNotShown) {
  const auto record = make(
      log::Level::info, "quarvel_lib", "m", {},
      {{log::Level::debug, "quarvel_lib", "hidden"}, {log::Level::info, "quarvel_lib", "shown"}});
  // The predicate is asked about spans, not the record: the debug span "hidden" goes, and "shown"
  // stands alone without a leftover separator.
  const auto line = format_line(record, LineStyle::file,
                                [](const log::SpanInfo& s) { return s.level >= log::Level::info; });
  EXPECT_EQ(line, "14:03:27.045  INFO shown: quarvel_lib: m\n");
}

TEST_F(LineFormat, TimeOfDayIsLocalTime) {
  // POSIX offsets count from local time to UTC, which is why a minus sign means east.
  ASSERT_FALSE(platform::set_env("TZ", "UTC-2"));  // two hours east of UTC
  tzset();
  // 14:03 UTC plus two hours is 16:03; minutes and milliseconds stay as they were.
  EXPECT_EQ(local_time_of_day(when), "16:03:27.045");
  EXPECT_EQ(local_time_of_day(sys_days{year{2026} / January / 1} + milliseconds{999}),
            "02:00:00.999");
}

}  // namespace
}  // namespace quarvel::app
