#include "shell/plugins/single_instance.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "shell/tests/fixture.h"

extern char** environ;

namespace quarvel::shell {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

struct Received {
  std::vector<std::string> args;
  std::string cwd;
  bool on_loop = false;
};

TEST(SingleInstance, SecondProcessHandsOverAndExitsZero) {
  auto base = fs::temp_directory_path() / ("quarvel-si-" + std::to_string(::getpid()));
  fs::remove_all(base);
  auto sockets = base / "run";
  auto work = base / "work dir";
  fs::create_directories(work);
  fs::create_directories(sockets);
  ::chmod(sockets.c_str(), 0700);
  auto marker = base / "marker";

  std::optional<Received> got;
  TestApp t;
  t.context = std::make_shared<StandInContext>([] {
    auto c = StandInContext::default_config();
    c.identifier = "dev.quarvel.single-instance-test";
    return c;
  }());
  single_instance::Options options;
  options.socket_dir = sockets;
  Builder b;
  b.plugin(single_instance::init(
      [&](const AppHandle& app, std::vector<std::string> args, std::string cwd) {
        got = Received{std::move(args), std::move(cwd), app.on_main_thread()};
      },
      options));
  ASSERT_TRUE(t.build(std::move(b)));
  ASSERT_TRUE(fs::exists(sockets / "dev.quarvel.single-instance-test.sock"));

  std::string helper = QUARVEL_SINGLE_INSTANCE_HELPER;
  std::string env_dir = "QUARVEL_TEST_SOCKET_DIR=" + sockets.string();
  std::string env_marker = "QUARVEL_TEST_MARKER=" + marker.string();
  std::vector<std::string> env_store{env_dir, env_marker};
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string link = "quarvel://open?x=1";
  std::vector<char*> argv{helper.data(), link.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  ASSERT_TRUE(t.driver->pump_until([&] { return got.has_value(); }, std::chrono::seconds(20)));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(marker)) << "no plugin after single-instance initialised";
  EXPECT_EQ(got->args, (std::vector<std::string>{helper, link}));
  EXPECT_EQ(fs::path(got->cwd), work);
  EXPECT_TRUE(got->on_loop);

  // Once the first instance is gone, a start becomes the running instance itself.
  t.app.reset();
  EXPECT_FALSE(fs::exists(sockets / "dev.quarvel.single-instance-test.sock"));
  pid = 0;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_TRUE(fs::exists(marker));
  fs::remove_all(base);
}

TEST(SingleInstance, RefusesASocketFolderOpenToOthers) {
  auto base = fs::temp_directory_path() / ("quarvel-si-open-" + std::to_string(::getpid()));
  fs::create_directories(base);
  ::chmod(base.c_str(), 0777);
  ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  auto path = single_instance::socket_path("dev.quarvel.x");
  ASSERT_TRUE(path) << path.error();
  EXPECT_NE(path->parent_path(), base) << "an open runtime folder is not used";
  EXPECT_EQ(path->filename(), "dev.quarvel.x.sock");
  struct stat st {};
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(base);
}

}  // namespace
}  // namespace quarvel::shell
