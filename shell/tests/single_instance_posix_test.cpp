// The single-instance plugin's cases that rest on POSIX: arguments and folders as bytes, the
// socket, its lock file and its folder's modes, peers that speak the socket themselves, and
// (as root) starts of another user.

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/temp_dir.h"
#include "platform/instance_channel.h"
#include "shell/plugins/single_instance.h"
#include "shell/tests/fixture.h"
#include "shell/tests/single_instance_support.h"

namespace quarvel::shell {
namespace {

namespace fs = std::filesystem;
using testing::exit_code_of;
using testing::spawn_helper;
using testing::TestApp;

// How a forked child ended: its exit code, or -1.
int exit_code_of_forked(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Arguments and folders are bytes here and need not be UTF-8; they arrive with U+FFFD for each
// invalid byte.
TEST(SingleInstance, ArgumentsAndFoldersThatAreNotUtf8ArriveWithReplacementCharacters) {
  common::testing::TempDir base("quarvel-si-bytes");
  const auto sockets = base.path() / "run";
  fs::create_directories(sockets);
  fs::permissions(sockets, fs::perms::owner_all);
  const auto latin1 = base.path() / "caf\xe9";
  fs::create_directories(latin1);

  std::optional<std::pair<std::vector<std::string>, std::string>> got;
  TestApp t;
  t.context = testing::single_instance_context();
  single_instance::Options options;
  options.socket_dir = sockets;
  Builder b;
  b.plugin(
      single_instance::init([&](const AppHandle&, std::vector<std::string> args,
                                std::string cwd) { got.emplace(std::move(args), std::move(cwd)); },
                            options));
  ASSERT_TRUE(t.build(std::move(b)));

  const std::string link = "quarvel://open?x=1";
  auto second = spawn_helper({"QUARVEL_TEST_SOCKET_DIR=" + sockets.string(),
                              "QUARVEL_TEST_MARKER=" + (base.path() / "marker").string()},
                             {"caf\xe9.txt", link}, latin1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(t.driver->pump_until([&] { return got.has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(exit_code_of(second), 0);
  EXPECT_EQ(got->first,
            (std::vector<std::string>{QUARVEL_SINGLE_INSTANCE_HELPER, "caf\uFFFD.txt", link}));
  EXPECT_EQ(got->second, (base.path() / "caf\uFFFD").string());
}

// A running instance that accepts connections but never acknowledges (hung, or busy) must not
// be replaced: the second start gives up with an error and leaves its socket alone.
TEST(SingleInstance, ASecondStartNeverBindsOverALiveInstanceThatDoesNotAnswer) {
  testing::PrivateFolder folder("quarvel-si-hung");
  const fs::path& sockets = folder.path();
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
  auto second = spawn_helper({"QUARVEL_TEST_SOCKET_DIR=" + sockets.string(),
                              "QUARVEL_TEST_MARKER=" + marker.string(), "QUARVEL_TEST_ATTEMPTS=3"},
                             {});
  EXPECT_EQ(exit_code_of(second), 8) << "the start ends with an error";
  EXPECT_FALSE(fs::exists(marker)) << "it never went on as a second running instance";
  struct stat after {};
  ASSERT_EQ(::stat(sock.c_str(), &after), 0) << "the live instance's socket is still there";
  EXPECT_EQ(after.st_ino, before.st_ino);

  stop = true;
  ::shutdown(srv, SHUT_RDWR);
  int wake = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // The shutdown may have woken the acceptor already, and then this connection is refused.
  (void)::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  acceptor.join();
  ::close(wake);
  ::close(srv);
  ::close(lock_fd);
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

constexpr uid_t kOtherUser = 65534;  // "nobody"
// Forks a child that becomes another user (uid and gid 65534, no supplementary groups) and
// ends with what `body` answers; 125 when the switch failed. Needs root.
pid_t fork_as_other_user(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
      ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
    ::_exit(125);
  ::_exit(body());
}

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

void receive_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The running instance: a start of another user that reaches its socket (here the socket is
// opened to everyone) is not listened to, and later starts of this user still are.
TEST(SingleInstance, AStartOfAnotherUserIsNotListenedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  common::testing::TempDir sockets("quarvel-si-peer");
  std::vector<std::vector<std::string>> received;
  TestApp t;
  t.context = testing::single_instance_context();
  single_instance::Options options;
  options.socket_dir = sockets.path();
  Builder b;
  b.plugin(single_instance::init([&](const AppHandle&, std::vector<std::string> args,
                                     const std::string&) { received.push_back(std::move(args)); },
                                 options));
  ASSERT_TRUE(t.build(std::move(b)));
  const auto sock = sockets.path() / (std::string(testing::kSingleInstanceId) + ".sock");
  ASSERT_EQ(::chmod(sockets.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0777), 0);

  // 0: the message was not taken; 1: it was acknowledged; 2: no connection.
  pid_t other = fork_as_other_user([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = address_of(sock);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
    receive_timeout(fd, 10);
    static constexpr char kMessage[] = R"({"args":["from another user"],"cwd":"/"})"
                                       "\n";
    [[maybe_unused]] auto sent = ::send(fd, kMessage, sizeof kMessage - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    return ::recv(fd, &ack, 1, 0) == 1 ? 1 : 0;
  });
  ASSERT_GT(other, 0);
  EXPECT_EQ(exit_code_of_forked(other), 0) << "the running instance did not take the message";

  // Messages are taken one after the other: once this user's start is through, the other
  // user's would have been delivered before it.
  auto own = spawn_helper({"QUARVEL_TEST_SOCKET_DIR=" + sockets.path().string(),
                           "QUARVEL_TEST_MARKER=" + (sockets.path() / "marker").string()},
                          {"from this user"});
  ASSERT_TRUE(own);
  ASSERT_TRUE(t.driver->pump_until([&] { return !received.empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(exit_code_of(own), 0);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].back(), "from this user");
}

// A peer of this user that sends its message a byte at a time is cut off when the whole
// message is late, and a second start that meanwhile asked again and again is delivered once.
TEST(SingleInstance, ASlowPeerIsDroppedAndARetriedStartIsDeliveredOnce) {
  common::testing::TempDir sockets("quarvel-si-slow");
  std::vector<std::vector<std::string>> received;
  TestApp t;
  t.context = testing::single_instance_context();
  single_instance::Options options;
  options.socket_dir = sockets.path();
  options.message_deadline = std::chrono::milliseconds(800);
  Builder b;
  b.plugin(single_instance::init([&](const AppHandle&, std::vector<std::string> args,
                                     const std::string&) { received.push_back(std::move(args)); },
                                 options));
  ASSERT_TRUE(t.build(std::move(b)));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto addr = address_of(sockets.path() / (std::string(testing::kSingleInstanceId) + ".sock"));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::atomic<bool> dropped{false};
  std::thread dribbler([&] {
    for (int i = 0; i < 500; ++i) {  // ten seconds at most
      if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) {
        dropped = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the dribbler is being served

  // Each of its tries waits 200 ms for the acknowledgement: several queue up behind the peer.
  auto second = spawn_helper(
      {"QUARVEL_TEST_SOCKET_DIR=" + sockets.path().string(),
       "QUARVEL_TEST_MARKER=" + (sockets.path() / "marker").string(), "QUARVEL_TEST_ATTEMPTS=30"},
      {"quarvel://deep/link"});
  ASSERT_TRUE(second);
  EXPECT_EQ(exit_code_of(second), 0) << "the second start was handed over";
  dribbler.join();
  ::close(fd);
  EXPECT_TRUE(dropped);
  // Every try that was queued has been read by now; only the first was delivered.
  ASSERT_TRUE(t.driver->pump_until([&] { return !received.empty(); }, std::chrono::seconds(5)));
  t.driver->pump();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].back(), "quarvel://deep/link");
  EXPECT_FALSE(fs::exists(sockets.path() / "marker"));

  // The same start asking again is acknowledged without a second delivery; another start is
  // delivered.
  const std::string endpoint =
      (sockets.path() / (std::string(testing::kSingleInstanceId) + ".sock")).string();
  const std::string again = R"({"args":["p","again"],"cwd":"/","id":"start-1"})";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(platform::hand_over(endpoint, again, std::chrono::seconds(5)),
              platform::Handover::done);
  EXPECT_EQ(platform::hand_over(endpoint, R"({"args":["p","other"],"cwd":"/","id":"start-2"})",
                                std::chrono::seconds(5)),
            platform::Handover::done);
  ASSERT_TRUE(t.driver->pump_until([&] { return received.size() >= 3; }, std::chrono::seconds(5)));
  t.driver->pump();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[1].back(), "again");
  EXPECT_EQ(received[2].back(), "other");
}

// A start that sends a message without end is cut off at the size limit instead of being read
// for as long as it sends.
TEST(SingleInstance, AMessageWithoutEndIsCutOff) {
  common::testing::TempDir sockets("quarvel-si-endless");
  bool received = false;
  TestApp t;
  t.context = testing::single_instance_context();
  single_instance::Options options;
  options.socket_dir = sockets.path();
  Builder b;
  b.plugin(single_instance::init([&](const AppHandle&, const std::vector<std::string>&,
                                     const std::string&) { received = true; },
                                 options));
  ASSERT_TRUE(t.build(std::move(b)));

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto addr = address_of(sockets.path() / (std::string(testing::kSingleInstanceId) + ".sock"));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string chunk = R"({"args":[")" + std::string(64 * 1024 - 10, 'x');
  std::size_t sent = 0;
  constexpr std::size_t kPlenty = std::size_t{64} << 20;
  while (sent < kPlenty) {
    auto n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_LT(sent, kPlenty) << "the running instance stopped reading";
  EXPECT_GT(sent, std::size_t{1} << 20) << "up to the limit, it read";
  t.driver->pump();
  EXPECT_FALSE(received);
}

// A second start hands nothing to a socket of another user, nor to a process of another user
// listening on a socket that looks like this user's; it goes on without the plugin instead.
TEST(SingleInstance, ASecondStartHandsNothingToAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  auto start = [](const fs::path& dir) {
    bool handed_over = false;
    TestApp t;
    t.context = testing::single_instance_context();
    single_instance::Options options;
    options.socket_dir = dir;
    options.args = std::vector<std::string>{"quarvel", "second start"};
    options.exit_process = [&] { handed_over = true; };
    options.attempts = 1;
    options.ack_timeout = std::chrono::milliseconds(200);
    Builder b;
    b.plugin(single_instance::init({}, options));
    auto built = t.build(std::move(b));
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return handed_over;
  };

  {
    SCOPED_TRACE("a socket that belongs to another user");
    common::testing::TempDir sockets("quarvel-si-owner");
    const auto sock = sockets.path() / (std::string(testing::kSingleInstanceId) + ".sock");
    int srv = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = address_of(sock);
    ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(srv, 4), 0);
    ASSERT_EQ(::chown(sock.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_FALSE(start(sockets.path()));
    pollfd pending{srv, POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the socket was not even connected to";
    struct stat st {};
    EXPECT_EQ(::lstat(sock.c_str(), &st), 0) << "nor replaced";
    EXPECT_EQ(st.st_uid, kOtherUser);
    ::close(srv);
  }
  {
    SCOPED_TRACE("a listener of another user on a socket of this user");
    common::testing::TempDir sockets("quarvel-si-listener");
    ASSERT_EQ(::chmod(sockets.path().c_str(), 0777), 0);
    const auto sock = sockets.path() / (std::string(testing::kSingleInstanceId) + ".sock");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // 0: a connection came and carried nothing; 1: it carried a message; 2: none came.
    pid_t other = fork_as_other_user([&] {
      ::close(ready[0]);
      int srv = ::socket(AF_UNIX, SOCK_STREAM, 0);
      auto addr = address_of(sock);
      if (::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(srv, 4) != 0)
        return 3;
      receive_timeout(srv, 20);
      [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
      int c = ::accept(srv, nullptr, nullptr);
      if (c < 0) return 2;
      receive_timeout(c, 10);
      char buf[4096];
      std::size_t got = 0;
      for (ssize_t r; (r = ::recv(c, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(r);
      if (got == 0) return 0;
      [[maybe_unused]] auto acked = ::send(c, "\x01", 1, MSG_NOSIGNAL);
      return 1;
    });
    ASSERT_GT(other, 0);
    ::close(ready[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the other user's listener is up";
    ::close(ready[0]);
    ASSERT_EQ(::chown(sock.c_str(), ::getuid(), ::getgid()), 0);
    EXPECT_FALSE(start(sockets.path()));
    EXPECT_EQ(exit_code_of_forked(other), 0)
        << "the other user's process got a connection, no message";
  }
}

}  // namespace
}  // namespace quarvel::shell
