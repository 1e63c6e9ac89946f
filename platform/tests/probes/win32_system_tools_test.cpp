// The process tools that run the system's taskkill and tasklist, against stand-ins put where
// the system keeps those (this test's own Wine prefix, whose system folder holds copies of the
// child probe under the two names). The stand-ins log their command lines, print what they are
// told and end with the code they are told, through variables this process passes on.

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/testing/temp_dir.h"
#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace quarvel::platform {
namespace {

class SystemTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(set_env("QUARVEL_PROBE_LOG", utf8_from_path(log_)));
    ASSERT_FALSE(unset_env("QUARVEL_PROBE_STDOUT"));
    ASSERT_FALSE(unset_env("QUARVEL_PROBE_EXIT"));
  }
  void TearDown() override {
    (void)unset_env("QUARVEL_PROBE_LOG");
    (void)unset_env("QUARVEL_PROBE_STDOUT");
    (void)unset_env("QUARVEL_PROBE_EXIT");
  }

  // The command lines the stand-ins saw, one a line.
  std::string calls() const {
    std::ifstream in(log_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static std::string tool(const char* name) {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    return utf8_from_path(std::filesystem::path(std::wstring(dir, n)) / name);
  }

  common::testing::TempDir temp_{"qv-tools"};
  const std::filesystem::path log_ = temp_.path() / "calls.txt";
};

TEST_F(SystemTools, TreeTerminationRunsTaskkillOnTheTreeWithForceWhenAsked) {
  auto forced = terminate_process_tree(4242, true);
  ASSERT_TRUE(forced.has_value()) << forced.error().message();
  EXPECT_EQ(forced->processes, 1U);
  EXPECT_TRUE(forced->status.success());

  auto polite = terminate_process_tree(77, false);
  ASSERT_TRUE(polite.has_value());

  EXPECT_EQ(calls(),
            tool("taskkill.exe") + " /T /F /PID 4242\n" + tool("taskkill.exe") + " /T /PID 77\n");
}

// taskkill's own failure (no such process, access denied) is its exit code, reported as the
// tool's status with no process counted.
TEST_F(SystemTools, ATaskkillFailureIsItsStatus) {
  ASSERT_FALSE(set_env("QUARVEL_PROBE_EXIT", "128"));
  auto r = terminate_process_tree(4242, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->processes, 0U);
  EXPECT_EQ(r->status.code, 128);
  EXPECT_EQ(r->status.to_string(), "exit code: 128");
}

TEST_F(SystemTools, LivenessReadsTasklistsCsvForTheExactId) {
  struct Case {
    const char* printed;
    bool running;
  };
  const Case cases[] = {
      {"\"quarvel-agent.exe\",\"4242\",\"Console\",\"1\",\"10,000 K\"\r\n", true},
      {"\"a.exe\",\"1\",\"Console\",\"1\",\"1 K\"\r\n\"b.exe\",\"4242\",\"Console\",\"1\",\"1 "
       "K\"\r\n",
       true},
      {"INFO: No tasks are running which match the specified criteria.\r\n", false},
      {"\"x.exe\",\"42420\",\"Console\",\"1\",\"1 K\"\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(set_env("QUARVEL_PROBE_STDOUT", c.printed));
    auto running = is_process_running(4242);
    ASSERT_TRUE(running.has_value()) << running.error().message();
    EXPECT_EQ(*running, c.running) << c.printed;
  }
  const std::string expected_call = tool("tasklist.exe") + " /FI \"PID eq 4242\" /FO CSV /NH\n";
  std::string all;
  for (std::size_t i = 0; i < std::size(cases); ++i) all += expected_call;
  EXPECT_EQ(calls(), all);
}

}  // namespace
}  // namespace quarvel::platform
