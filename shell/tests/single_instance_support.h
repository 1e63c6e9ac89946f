#pragma once

// What the single-instance tests share: the helper program (a second start of an application
// with the plugin) started as a child, and a private folder for the channels.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "shell/context.h"

namespace quarvel::shell::testing {

inline constexpr const char* kSingleInstanceId = "dev.quarvel.single-instance-test";

inline std::shared_ptr<StandInContext> single_instance_context() {
  auto c = StandInContext::default_config();
  c.identifier = kSingleInstanceId;
  return std::make_shared<StandInContext>(c);
}

// Starts the helper with this process's environment and `extra_env` ("NAME=value" entries),
// `args` after its own path, in `cwd` when given; its output goes where ours goes.
inline std::optional<platform::ChildProcess> spawn_helper(const std::vector<std::string>& extra_env,
                                                          const std::vector<std::string>& args,
                                                          const std::filesystem::path& cwd = {}) {
  platform::ProcessSpec spec;
  spec.program = platform::path_from_utf8(QUARVEL_SINGLE_INSTANCE_HELPER);
  spec.args = args;
  spec.working_dir = cwd;
  spec.environment = platform::environment_snapshot();
  for (const auto& entry : extra_env) {
    const auto eq = entry.find('=');
    spec.environment[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  spec.pipe_output = false;
  auto child = platform::ChildProcess::spawn(spec);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return std::nullopt;
  return std::move(*child);
}

// The helper's exit code; -1 when it did not exit by itself.
inline std::int64_t exit_code_of(std::optional<platform::ChildProcess>& child) {
  if (!child) return -1;
  auto status = child->wait();
  if (!status || !status->code) return -1;
  return *status->code;
}

// A folder for channels that only this user may enter, as the plugin requires on POSIX.
class PrivateFolder : public common::testing::TempDir {
 public:
  explicit PrivateFolder(std::string_view prefix) : TempDir(prefix) {
    std::filesystem::permissions(path(), std::filesystem::perms::owner_all);
  }
};

}  // namespace quarvel::shell::testing
