/*
 * Runs an application with the plugin in this process and starts a helper program as real child
 * processes, to see which start keeps running and which hands over. Both sides meet because the
 * helper receives the channel folder through its environment, together with the path of a marker
 * file. Each result is read from outside: the helper's exit code, the marker, and what the running
 * application's callback recorded. Exit code 0 goes with a handover, 7 with a start that became
 * the running instance.
 */
#include "shell/plugins/single_instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "platform/instance_channel.h"
#include "platform/path_text.h"
#include "shell/tests/fixture.h"
#include "shell/tests/single_instance_support.h"

namespace quarvel::shell {
namespace {

namespace fs = std::filesystem;
using testing::exit_code_of;
using testing::spawn_helper;
using testing::TestApp;

struct Received {
  std::vector<std::string> args;
  std::string cwd;
  bool on_loop = false;
};

TEST(SingleInstance, SecondProcessHandsOverAndExitsZero) {
  common::testing::TempDir base("quarvel-si");
  auto sockets = base.path() / "run";
  auto work = base.path() / "work dir";
  fs::create_directories(work);
  fs::create_directories(sockets);
  fs::permissions(sockets, fs::perms::owner_all);
  auto marker = base.path() / "marker";
  const std::string endpoint = platform::instance_endpoint(
      platform::utf8_from_path(sockets), std::string(testing::kSingleInstanceId) + ".sock");

  // Declared before the application, so it is destroyed after it: the callback writes here by
  // reference.
  std::optional<Received> got;
  TestApp t;
  t.context = testing::single_instance_context();
  single_instance::Options options;
  options.socket_dir = sockets;
  Builder b;
  b.plugin(single_instance::init(
      [&](const AppHandle& app, std::vector<std::string> args, std::string cwd) {
        got = Received{std::move(args), std::move(cwd), app.on_main_thread()};
      },
      options));
  ASSERT_TRUE(t.build(std::move(b)));
  // Asked from another thread: on Windows the lock is a mutex, which its own thread may take
  // again.
  bool taken = true;
  std::thread([&] { taken = platform::InstanceLock::try_take(endpoint).has_value(); }).join();
  EXPECT_FALSE(taken) << "the running instance holds its lock";

  std::string helper = QUARVEL_SINGLE_INSTANCE_HELPER;
  std::vector<std::string> env{"QUARVEL_TEST_SOCKET_DIR=" + platform::utf8_from_path(sockets),
                               "QUARVEL_TEST_MARKER=" + platform::utf8_from_path(marker)};
  std::string link = "quarvel://open?x=1";
  auto second = spawn_helper(env, {link}, work);
  ASSERT_TRUE(second);

  // The callback runs on this thread's loop, so the loop is pumped first; waiting for the child's
  // exit beforehand would block the thread that has to take the message.
  ASSERT_TRUE(t.driver->pump_until([&] { return got.has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(exit_code_of(second), 0);
  EXPECT_FALSE(fs::exists(marker)) << "no plugin after single-instance initialised";
  EXPECT_EQ(got->args, (std::vector<std::string>{helper, link}));
  // Compared as paths, since the folder arrives as UTF-8 text.
  EXPECT_EQ(platform::path_from_utf8(got->cwd), work);
  EXPECT_TRUE(got->on_loop);

  // Once the first instance is gone, its channel is too, and a start becomes the running
  // instance itself.
  t.app.reset();
  EXPECT_EQ(platform::hand_over(endpoint, R"({"args":[],"cwd":""})", std::chrono::seconds(5)),
            platform::Handover::no_primary);
  // The marker was absent after the second start, so finding it now can only be this third start's
  // doing.
  auto third = spawn_helper(env, {link});
  EXPECT_EQ(exit_code_of(third), 7);
  EXPECT_TRUE(fs::exists(marker));
}

TEST(SingleInstance, TwoStartsAtTheSameMomentEndWithOneRunningInstance) {
  testing::PrivateFolder sockets("quarvel-si-race");
  // The second round reuses the folder, so it also meets whatever the first left there.
  for (int round = 0; round < 2; ++round) {
    // Each start pauses just before binding, so both have looked for a running instance and
    // found none before either binds.
    std::vector<std::string> env{
        "QUARVEL_TEST_SOCKET_DIR=" + platform::utf8_from_path(sockets.path()),
        "QUARVEL_TEST_MARKER=" + platform::utf8_from_path(sockets.path() / "marker"),
        "QUARVEL_TEST_HOLD_MS=1000", "QUARVEL_TEST_PAUSE_BEFORE_BIND_MS=300"};
    auto a = spawn_helper(env, {"first"});
    auto b = spawn_helper(env, {"second"});
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    std::vector<std::int64_t> codes{exit_code_of(a), exit_code_of(b)};
    // Either start may win, so {7, 0} and {0, 7} both sort to {0, 7}; a helper that crashed counts
    // as -1 and fails the comparison.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::int64_t>{0, 7})) << "one runs, the other hands over";
  }
}

}  // namespace
}  // namespace quarvel::shell
