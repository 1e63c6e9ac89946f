#include "shell/plugins/single_instance.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "shell/tests/fixture.h"

extern char** environ;

namespace quarvel::shell {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

// Starts the helper program (a second start of an application with the plugin) with extra
// environment entries; returns its pid.
pid_t spawn_helper(const std::vector<std::string>& extra_env, const std::vector<std::string>& args,
                   const fs::path& cwd = {}) {
  std::string helper = QUARVEL_SINGLE_INSTANCE_HELPER;
  std::vector<std::string> env_store(extra_env);
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_store{helper};
  arg_store.insert(arg_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int exit_code_of(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

fs::path private_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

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
  std::vector<std::string> env{"QUARVEL_TEST_SOCKET_DIR=" + sockets.string(),
                               "QUARVEL_TEST_MARKER=" + marker.string()};
  std::string link = "quarvel://open?x=1";
  pid_t pid = spawn_helper(env, {link}, work);
  ASSERT_GT(pid, 0);

  ASSERT_TRUE(t.driver->pump_until([&] { return got.has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(exit_code_of(pid), 0);
  EXPECT_FALSE(fs::exists(marker)) << "no plugin after single-instance initialised";
  EXPECT_EQ(got->args, (std::vector<std::string>{helper, link}));
  EXPECT_EQ(fs::path(got->cwd), work);
  EXPECT_TRUE(got->on_loop);

  // Once the first instance is gone, a start becomes the running instance itself.
  t.app.reset();
  EXPECT_FALSE(fs::exists(sockets / "dev.quarvel.single-instance-test.sock"));
  pid = spawn_helper(env, {link});
  EXPECT_EQ(exit_code_of(pid), 7);
  EXPECT_TRUE(fs::exists(marker));
  fs::remove_all(base);
}

// A running instance that accepts connections but never acknowledges (hung, or busy) must not
// be replaced: the second start gives up with an error and leaves its socket alone.
TEST(SingleInstance, ASecondStartNeverBindsOverALiveInstanceThatDoesNotAnswer) {
  auto sockets = private_dir("quarvel-si-hung");
  auto sock = sockets / "dev.quarvel.single-instance-test.sock";
  auto lock = sockets / "dev.quarvel.single-instance-test.sock.lock";
  int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  int srv = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(srv, 16), 0);
  struct stat before {};
  ASSERT_EQ(::stat(sock.c_str(), &before), 0);
  // Accept and drop every connection without an acknowledgement.
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      int c = ::accept(srv, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });

  auto marker = sockets / "marker";
  pid_t pid = spawn_helper({"QUARVEL_TEST_SOCKET_DIR=" + sockets.string(),
                            "QUARVEL_TEST_MARKER=" + marker.string(), "QUARVEL_TEST_ATTEMPTS=3"},
                           {});
  EXPECT_EQ(exit_code_of(pid), 8) << "the start ends with an error";
  EXPECT_FALSE(fs::exists(marker)) << "it never went on as a second running instance";
  struct stat after {};
  ASSERT_EQ(::stat(sock.c_str(), &after), 0) << "the live instance's socket is still there";
  EXPECT_EQ(after.st_ino, before.st_ino);

  stop = true;
  ::shutdown(srv, SHUT_RDWR);
  int wake = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  acceptor.join();
  ::close(wake);
  ::close(srv);
  ::close(lock_fd);
  fs::remove_all(sockets);
}

TEST(SingleInstance, TwoStartsAtTheSameMomentEndWithOneRunningInstance) {
  auto sockets = private_dir("quarvel-si-race");
  for (int round = 0; round < 2; ++round) {
    // Each start pauses just before binding, so both have looked for a running instance and
    // found none before either binds.
    std::vector<std::string> env{"QUARVEL_TEST_SOCKET_DIR=" + sockets.string(),
                                 "QUARVEL_TEST_MARKER=" + (sockets / "marker").string(),
                                 "QUARVEL_TEST_HOLD_MS=1000",
                                 "QUARVEL_TEST_PAUSE_BEFORE_BIND_MS=300"};
    pid_t a = spawn_helper(env, {"first"});
    pid_t b = spawn_helper(env, {"second"});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    std::vector<int> codes{exit_code_of(a), exit_code_of(b)};
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, 7})) << "one runs, the other hands over";
  }
  fs::remove_all(sockets);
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
