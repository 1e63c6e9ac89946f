/*
 * Runs init_logging against a private dispatcher and checks what arrives in the daily file and on
 * a captured console. The fixture's options() supplies the clock, the filter value and the
 * console, and its log() writes to the same dispatcher, so a test usually sets env_ or now_,
 * installs, logs and then reads both outputs back. Records may also be written before the
 * installation, which several tests use on purpose. Only the last test goes through the
 * process-wide logger, which can be installed just once per process.
 */
#include "app/logging/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "app/logging/tests/ansi_text.h"
#include "common/testing/temp_dir.h"

namespace quarvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A file that cannot be opened gives an empty list, so a missing log shows up as a failed
// comparison. Blank lines are kept as empty strings, but the final line feed adds no extra entry.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Directory iteration has no defined order, so the names are sorted to make the result comparable.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A private dispatcher, a temp log folder, a console captured in memory, a settable clock and
// a settable filter variable: everything the process-wide installation would take from the
// machine.
class Logging : public ::testing::Test {
 protected:
  // The clock starts at 09:00 UTC on 2026-12-17, hence the file name quarvel.2026-12-17.log that
  // most tests read.
  void SetUp() override {
    folder_ = root_ / "logs";
    fs::create_directories(folder_);
    now_ = sys_days{year{2026} / December / 17} + hours{9};
  }

  // The lambdas hold the fixture, not copies of its values, so a test can move now_ after the
  // installation and the next record sees the new day. Tests adjust the returned copy when they
  // need another dispatcher or console.
  LoggingOptions options() {
    LoggingOptions o;
    o.dispatcher = &dispatcher_;
    o.clock = [this] { return now_.load(); };
    o.read_env = [this] { return env_; };
    // The second argument makes the sink flush after each message, so console_ can be read
    // straight after a call to log.
    o.console = std::make_shared<spdlog::sinks::ostream_sink_mt>(console_, true);
    return o;
  }

  // A default argument is evaluated where the call stands, so the record carries the test's own
  // line and not a line in this helper.
  void log(log::Level level, std::string_view target, std::string_view message,
           const log::Fields& fields = {},
           std::source_location where = std::source_location::current()) {
    dispatcher_.write(level, target, message, fields, where);
  }

  // Colour codes are removed first, so tests can compare plain text.
  std::vector<std::string> console_lines() {
    std::vector<std::string> lines;
    std::istringstream in(strip_ansi(console_.str()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path day_file(std::string_view date) const {
    return folder_ / ("quarvel." + std::string(date) + ".log");
  }

  // Has to stay ahead of root_, which is initialised from it. Being declared first, it is also
  // destroyed last, after dispatcher_.
  common::testing::TempDir temp_{"quarvel-logging"};
  const fs::path root_ = temp_.path();
  fs::path folder_;
  log::Dispatcher dispatcher_;
  std::ostringstream console_;
  // Atomic because the clock may be read on the writer threads of the racing test.
  std::atomic<system_clock::time_point> now_;
  std::optional<std::string> env_;
};

// Lines without the leading time of day, which comes from the real clock.
std::vector<std::string> without_time(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  // The time of day takes 12 characters and the space after it one more. The level keeps its
  // padding, which is why expected lines start with " INFO" but "ERROR". Shorter lines, such as
  // "earlier run" or a blank one, pass unchanged.
  for (const auto& l : lines) out.push_back(l.size() > 13 ? l.substr(13) : l);
  return out;
}

// With no filter value set, the debug record fails the default level "info", and the warning from
// inference fails because that target is held to errors.
TEST_F(Logging, RecordsReachBothOutputsThroughTheDefaultFilter) {
  init_logging(folder_, options());
  log(log::Level::debug, "quarvel_lib", "hidden debug");
  // Must stay directly above the log call, whose line number the console output is expected to
  // show.
  const int line = __LINE__ + 1;
  log(log::Level::info, "quarvel_lib", "Application bootstrap context",
      {log::field("log_dir", "/x/logs"), log::str("build_profile", "prod")});
  log(log::Level::warn, "inference", "held back");

  EXPECT_EQ(
      without_time(read_lines(day_file("2026-12-17"))),
      std::vector<std::string>{" INFO quarvel_lib: Application bootstrap context log_dir=/x/logs "
                               "build_profile=\"prod\""});
  EXPECT_EQ(without_time(console_lines()),
            std::vector<std::string>{
                " INFO quarvel_lib: app/logging/tests/logging_test.cpp:" + std::to_string(line) +
                ": Application bootstrap context log_dir=/x/logs build_profile=\"prod\""});
  // The other comparisons cut the time off, so its shape is checked here once.
  EXPECT_TRUE(std::regex_match(read_lines(day_file("2026-12-17")).at(0),
                               std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d  INFO .*)")));
}

TEST_F(Logging, FilterComesFromTheEnvironmentValueForEachOutput) {
  env_ = "quarvel_lib=debug";
  init_logging(folder_, options());
  log(log::Level::debug, "quarvel_lib::commands", "seen");
  log(log::Level::debug, "gateway", "not seen");
  EXPECT_EQ(without_time(read_lines(day_file("2026-12-17"))),
            std::vector<std::string>{"DEBUG quarvel_lib::commands: seen"});
  // The file shows which record passed; the count shows that the console applied the same filter.
  ASSERT_EQ(console_lines().size(), 1u);
}

TEST_F(Logging, ANewUtcDayStartsANewFileAndKeepsTheOldOne) {
  // Something is already in the day's file from an earlier run: it must be appended to.
  { std::ofstream(day_file("2026-12-31")) << "earlier run\n"; }
  // The last millisecond of the year: the next clock value used below is just one millisecond
  // later, exactly midnight, and must already belong to the new file.
  now_ = sys_days{year{2026} / December / 31} + hours{23} + minutes{59} + seconds{59} +
         milliseconds{999};
  init_logging(folder_, options());
  log(log::Level::info, "quarvel_lib", "last of the year");
  now_ = sys_days{year{2027} / January / 1};
  log(log::Level::info, "quarvel_lib", "first of the year");
  log(log::Level::info, "quarvel_lib", "second of the year");

  EXPECT_EQ(files_in(folder_),
            (std::vector<std::string>{"quarvel.2026-12-31.log", "quarvel.2027-01-01.log"}));
  // The earlier run's line comes first, which shows that opening the day's file did not truncate
  // it.
  EXPECT_EQ(without_time(read_lines(day_file("2026-12-31"))),
            (std::vector<std::string>{"earlier run", " INFO quarvel_lib: last of the year"}));
  EXPECT_EQ(without_time(read_lines(day_file("2027-01-01"))),
            (std::vector<std::string>{" INFO quarvel_lib: first of the year",
                                      " INFO quarvel_lib: second of the year"}));
}

// A program the application starts, through whatever means (a web engine's helpers keep what
// they inherit), must not hold the log file open.
TEST_F(Logging, TheLogFileIsNotInheritedByChildProcesses) {
  // Only where the system lists a process's open descriptors under /proc (the path is no
  // absolute one on Windows, where the platform layer's handles are tested as not inherited).
  const fs::path descriptors = "/proc/self/fd";
  if (!descriptors.is_absolute() || !fs::exists(descriptors))
    GTEST_SKIP() << "the system lists no open descriptors";
  init_logging(folder_, options());
  // Written before the child starts, so that the day's file is already open when descriptors are
  // passed on.
  log(log::Level::info, "quarvel_lib", "open now");
  const fs::path listing = root_ / "descriptors.txt";
  // A shell started the plain way, which passes on every descriptor not closed on exec.
  ASSERT_EQ(std::system(("ls -l /proc/self/fd/ > '" + listing.string() + "'").c_str()), 0);
  std::ifstream in(listing);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Proves that the listing works at all: the shell's own redirection must show up in it. Without
  // this check an empty listing would satisfy the next one.
  EXPECT_NE(text.find("descriptors.txt"), std::string::npos) << text;
  EXPECT_EQ(text.find("quarvel.2026-12-17.log"), std::string::npos) << text;
}

TEST_F(Logging, DayFileNamesUseTheUtcDate) {
  // 23:30 still belongs to 9 March; thirty minutes later it is 00:00 on 10 March. The month and
  // day are padded to two digits.
  const auto late = sys_days{year{2026} / March / 9} + hours{23} + minutes{30};
  EXPECT_EQ(daily_file_name("quarvel", "log", late), "quarvel.2026-03-09.log");
  EXPECT_EQ(daily_file_name("quarvel", "log", late + minutes{30}), "quarvel.2026-03-10.log");
}

TEST_F(Logging, ASecondInstallationChangesNothing) {
  init_logging(folder_, options());
  const fs::path other = root_ / "other";
  // Would let the debug record through if the second call replaced the filter.
  env_ = "trace";
  init_logging(other, options());
  log(log::Level::debug, "quarvel_lib", "still filtered at info");
  log(log::Level::info, "quarvel_lib", "still in the first folder");

  // The second call must return before it creates its folder, not merely leave it empty.
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(without_time(read_lines(day_file("2026-12-17"))),
            std::vector<std::string>{" INFO quarvel_lib: still in the first folder"});
}

// The filter is not known until the installation, so early records are held and judged then: the
// debug record is dropped, the other two come out in order ahead of "after".
TEST_F(Logging, RecordsWrittenBeforeInstallationAreWrittenOnceItHappens) {
  log(log::Level::info, "quarvel_lib", "plugin initialised", {log::str("name", "gateway")});
  log(log::Level::debug, "quarvel_lib", "too detailed for the filter");
  log(log::Level::error, "quarvel_lib", "Failed to show main window",
      {log::str("trigger", "startup")});
  init_logging(folder_, options());
  log(log::Level::info, "quarvel_lib", "after");

  const std::vector<std::string> expected = {
      " INFO quarvel_lib: plugin initialised name=\"gateway\"",
      "ERROR quarvel_lib: Failed to show main window trigger=\"startup\"",
      " INFO quarvel_lib: after"};
  EXPECT_EQ(without_time(read_lines(day_file("2026-12-17"))), expected);
  EXPECT_EQ(console_lines().size(), 3u);
}

TEST_F(Logging, EarlyRecordsBeyondTheLimitAreCountedNotSilentlyLost) {
  // Holds at most two early records. Of the five written, the first two are kept and the last
  // three only counted.
  log::Dispatcher small(2);
  auto o = options();
  o.dispatcher = &small;
  for (int i = 0; i < 5; ++i)
    small.write(log::Level::info, "quarvel_lib", "early", {log::field("i", i)},
                std::source_location::current());
  init_logging(folder_, o);

  const auto lines = without_time(read_lines(day_file("2026-12-17")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], " INFO quarvel_lib: early i=0");
  EXPECT_EQ(lines[1], " INFO quarvel_lib: early i=1");
  // The count follows the kept records as a warning of its own, which makes three lines in all.
  EXPECT_EQ(lines[2],
            " WARN quarvel_log: Log records written before logging was installed were dropped "
            "dropped=3 kept=2");
}

// Records may fall before, during or after the switch from holding to writing; each must come out
// exactly once, and those of one thread in the order written.
TEST_F(Logging, WritersRacingTheInstallationLoseNothingAndKeepTheirOrder) {
  constexpr int threads = 4;
  constexpr int per_thread = 300;
  std::atomic<int> started{0};
  std::vector<std::thread> writers;
  writers.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value because the loop goes on changing its variable;
    // everything else is shared by reference and outlives the threads, which are joined below.
    writers.emplace_back([&, t] {
      ++started;
      for (int i = 0; i < per_thread; ++i)
        log(log::Level::info, "quarvel_lib", "w", {log::field("t", t), log::field("i", i)});
    });
  }
  while (started.load() < threads) std::this_thread::yield();
  // Called only once all four threads have reported in, so that the installation has a real chance
  // of overlapping with their writes.
  init_logging(folder_, options());
  for (auto& w : writers) w.join();

  const auto lines = read_lines(day_file("2026-12-17"));
  // 4 threads with 300 records each make 1200 lines; a lost or a repeated record changes the
  // count.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
  // Holds the next expected number for each thread. Lines of different threads may mix freely, so
  // order is checked only within a thread.
  std::vector<int> next(threads, 0);
  const std::regex pattern(R"(.* w t=(\d+) i=(\d+)$)");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t;
  }
}

// Line breaks and control characters inside a message or value come out as visible escapes, so one
// record cannot pass for two. In quoted values the quote is escaped as well, so admin="yes" stays
// part of frontend_target.
TEST_F(Logging, OutsideTextCannotForgeALineOrAField) {
  init_logging(folder_, options());
  log(log::Level::info, "frontend", "hello\n12:00:00.000 ERROR quarvel_lib: forged\r\x1b[2J",
      {log::str("frontend_target", "frontend::x\" admin=\"yes"),
       log::field("url", "quarvel://a\nb"), log::str("context", "back\\slash\ttab")});
  // The two line feeds at the end are kept, and the record's own line end follows them, which
  // reads back as the banner and two empty lines.
  log(log::Level::info, "quarvel_lib", "*********** Application started ***********\n\n");
  log(log::Level::info, "quarvel_lib", "next");

  // Searches the raw text because the escape character must be absent from the whole file.
  EXPECT_EQ(read_all(day_file("2026-12-17")).find('\x1b'), std::string::npos);
  const auto lines = without_time(read_lines(day_file("2026-12-17")));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one long line, split
                " INFO frontend: hello\\n12:00:00.000 ERROR quarvel_lib: forged\\r\\u001b[2J "
                "frontend_target=\"frontend::x\\\" admin=\\\"yes\" url=quarvel://a\\nb "
                "context=\"back\\\\slash\\ttab\"",
                // The banner's own trailing line feeds stay: they only add blank lines.
                " INFO quarvel_lib: *********** Application started ***********", "", "",
                " INFO quarvel_lib: next"}));
}

TEST_F(Logging, AnUnusableLogFolderLeavesTheConsoleRunning) {
  // An ordinary file in the place of the parent folder makes creating "logs" fail whatever the
  // permissions are.
  const fs::path blocker = root_ / "not-a-folder";
  std::ofstream(blocker) << "x";
  const fs::path folder = blocker / "logs";  // cannot be created, even by root

  init_logging(folder, options());
  log(log::Level::info, "quarvel_lib", "still logging");

  // The installation counts as done even without a file, so records go to the console instead of
  // being held.
  EXPECT_TRUE(dispatcher_.installed());
  const auto lines = console_lines();
  // One line reports the failed file output, and the other is the record itself.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ERROR quarvel_lib::logging: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("failed to initialize rolling file appender"), std::string::npos);
  // Field values escape backslashes, which Windows paths hold.
  std::string escaped;
  for (char c : folder.string()) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_NE(lines[0].find("log_dir=" + escaped), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" INFO quarvel_lib: "), std::string::npos);
  EXPECT_NE(lines[1].find("still logging"), std::string::npos);
}

TEST_F(Logging, AFileThatCannotBeOpenedAtTheDayChangeIsRetriedWithoutCrashing) {
  init_logging(folder_, options());
  log(log::Level::info, "quarvel_lib", "day one");
  // Must be in place before the clock moves on, so that the first attempt to open the new day's
  // file fails.
  fs::create_directories(day_file("2026-12-18"));  // the next day's name is taken by a folder
  now_ = sys_days{year{2026} / December / 18} + hours{1};
  log(log::Level::info, "quarvel_lib", "lost from the file, kept on the console");
  // Frees the name; the next record has to try the file again instead of giving up for the day.
  fs::remove(day_file("2026-12-18"));
  log(log::Level::info, "quarvel_lib", "day two");

  // Only the later record is in the file: the one written while the name was taken is not added
  // afterwards. The console has all three.
  EXPECT_EQ(without_time(read_lines(day_file("2026-12-18"))),
            std::vector<std::string>{" INFO quarvel_lib: day two"});
  EXPECT_EQ(console_lines().size(), 3u);
}

// A span covers the records written until its scope ends. Spans are not given a dispatcher, yet
// records sent through the private one still carry their names. The debug span fails the default
// filter, so its name is left out while the record inside it is still written.
TEST_F(Logging, SpansNameTheRecordsWrittenInsideThem) {
  init_logging(folder_, options());
  {
    log::Span outer(log::Level::info, "quarvel_lib::ext", "setup_local_ai");
    log::Span detail(log::Level::debug, "quarvel_lib::ext", "detail");  // filtered out
    log(log::Level::info, "quarvel_lib::ext", "inside");
  }
  log(log::Level::info, "quarvel_lib::ext", "outside");
  EXPECT_EQ(without_time(read_lines(day_file("2026-12-17"))),
            (std::vector<std::string>{" INFO setup_local_ai: quarvel_lib::ext: inside",
                                      " INFO quarvel_lib::ext: outside"}));
}

// The only test that touches the process-wide logger.
TEST_F(Logging, ProcessWideInstallationAlsoCarriesSpdlogDefaultLoggerRecords) {
  if (log::installed()) GTEST_SKIP() << "the process-wide logger is installed once per process";
  auto o = options();
  // Null selects the process-wide logger, the one that log::info and log::installed use.
  o.dispatcher = nullptr;
  // The process-wide logger outlives this fixture, so its console must too. Its day file stays
  // open in the fixture's folder until the process ends, which the folder's removal copes with.
  static auto* const console = new std::ostringstream;
  o.console = std::make_shared<spdlog::sinks::ostream_sink_mt>(*console, true);
  // Comes before the installation on purpose, to show that the process-wide logger holds early
  // records too.
  log::info("quarvel_lib", "early, through the facade");
  init_logging(folder_, o);
  // Goes through spdlog's default logger, which has no target of its own; the record appears under
  // "spdlog" and passes the same filter.
  spdlog::warn("from a library {}", 7);
  spdlog::debug("below the filter");
  EXPECT_TRUE(log::installed());

  EXPECT_EQ(without_time(read_lines(day_file("2026-12-17"))),
            (std::vector<std::string>{" INFO quarvel_lib: early, through the facade",
                                      " WARN spdlog: from a library 7"}));
}

}  // namespace
}  // namespace quarvel::app
