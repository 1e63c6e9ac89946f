/*
 * Checks how a log filter is built from the text of an environment value and how it then decides
 * on a record. The two table tests pass their values straight to build_log_filter and leave the
 * real environment alone: the first compares the text that to_string gives back, the second asks
 * enabled about a level and a target. The last test sets the process's own variable and calls
 * build_log_filter without an argument.
 */
#include "app/logging/filter.h"

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace quarvel::app {
namespace {

using log::Level;

// The leading comma lets the list follow a prefix such as "info"; the case with nothing in front
// of it cuts the comma off with substr(1).
const std::string six_errors =
    ",audio_decode=error,audio_decode::mp3=error,audio_decode::wav=error,"
    "audio_decode::pcm=error,inference=error,inference::logging=error";

// Spaces, letter case, empty items and the spelling "warning" are normalised, but a malformed
// directive discards the good ones beside it: "debug,quarvel_lib=loud" gives "info" plus the six,
// not "debug".
TEST(LogFilter, BuiltFromTheEnvironmentValueWithTheErrorDirectivesAlwaysAdded) {
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "info" + six_errors},
      {"", "info" + six_errors},
      {" , ", "info" + six_errors},
      {"debug", "debug" + six_errors},
      {"warn,quarvel_lib=debug", "warn,quarvel_lib=debug" + six_errors},
      {"  Debug , quarvel_lib::commands = TRACE ,",
       "debug,quarvel_lib::commands=trace" + six_errors},
      {"warning,gateway=off", "warn,gateway=off" + six_errors},
      // The last directive for a target wins.
      {"info,debug,quarvel_lib=warn,quarvel_lib=error", "debug,quarvel_lib=error" + six_errors},
      // The environment cannot lift the error-only targets.
      {"audio_decode=trace,inference::logging=debug", six_errors.substr(1)},
      // One bad directive and the whole value is ignored.
      {"debug,quarvel_lib=loud", "info" + six_errors},
      {"verbose", "info" + six_errors},
      {"=debug", "info" + six_errors},
      {"quarvel_lib=", "info" + six_errors},
      {"quarvel_lib", "info" + six_errors},
      {"a=b=debug", "info" + six_errors},
      {"quarvel lib=debug", "info" + six_errors},
      {"quarvel_lib[span]=debug", "info" + six_errors},
      {"debug,\xff\xfe=trace", "info" + six_errors},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    // Keeps an unset variable apart from one that is set but empty. The view borrows the case's
    // string, which outlives the call.
    const auto filter =
        build_log_filter(c.env ? std::optional<std::string_view>(*c.env) : std::nullopt);
    EXPECT_EQ(filter.to_string(), c.expected);
  }
}

TEST(LogFilter, DecidesByTheMostSpecificDirectiveOnModulePathBoundaries) {
  struct Case {
    std::optional<std::string> env;
    Level level;
    std::string target;
    bool passes;
  };
  // The longest matching target decides, wherever it stands in the value: with
  // "quarvel_lib::commands=error,quarvel_lib=debug" a warning from quarvel_lib::commands is
  // refused, while a debug record from quarvel_lib::ext passes.
  const std::vector<Case> cases = {
      {std::nullopt, Level::debug, "quarvel_lib", false},
      {std::nullopt, Level::info, "quarvel_lib", true},
      {std::nullopt, Level::error, "frontend", true},
      {"debug", Level::debug, "frontend", true},
      {"debug", Level::trace, "frontend", false},
      {"debug", Level::warn, "audio_decode::pcm", false},
      {"debug", Level::error, "audio_decode::pcm", true},
      {"debug", Level::info, "inference::logging", false},
      {"debug", Level::info, "inference::session", false},  // beneath "inference"
      {"debug", Level::debug, "inferences", true},          // not beneath "inference"
      {"quarvel_lib=debug", Level::debug, "quarvel_lib::commands", true},
      {"quarvel_lib=debug", Level::debug, "quarvel_library", false},
      {"quarvel_lib=debug", Level::info, "gateway::stdout", true},  // others keep "info"
      {"quarvel_lib=debug", Level::debug, "gateway::stdout", false},
      {"warn,quarvel_lib=debug", Level::info, "gateway", false},
      {"quarvel_lib=debug,quarvel_lib::commands=error", Level::warn, "quarvel_lib::commands",
       false},
      {"quarvel_lib::commands=error,quarvel_lib=debug", Level::debug, "quarvel_lib::ext", true},
      {"quarvel_lib::commands=error,quarvel_lib=debug", Level::warn, "quarvel_lib::commands",
       false},
      {"off", Level::error, "quarvel_lib", false},
      {"info,gateway=off", Level::error, "gateway::stderr", false},
      {"debug,quarvel_lib=bad", Level::debug, "quarvel_lib", false},  // invalid: back to info
  };
  for (const auto& c : cases) {
    // The level is part of the trace because some cases share both value and target, such as the
    // two for gateway::stdout under "quarvel_lib=debug".
    SCOPED_TRACE(c.env.value_or("<unset>") + " / " + c.target + " / " +
                 std::to_string(static_cast<int>(c.level)));
    const auto filter =
        build_log_filter(c.env ? std::optional<std::string_view>(*c.env) : std::nullopt);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.passes);
  }
}

// The variable is read again on each call without an argument, so the second filter falls back to
// "info" once the variable is gone.
TEST(LogFilter, ReadsTheStandardVariable) {
  ASSERT_FALSE(platform::set_env(log_filter_env, "trace"));
  EXPECT_TRUE(build_log_filter().enabled(Level::trace, "quarvel_lib"));
  // Doubles as clean-up: the test leaves the variable unset.
  ASSERT_FALSE(platform::unset_env(log_filter_env));
  EXPECT_FALSE(build_log_filter().enabled(Level::debug, "quarvel_lib"));
}

}  // namespace
}  // namespace quarvel::app
