// Runs the built program as a user would: its own HOME and runtime folder, output captured.

#include "tests/e2e/quarvel_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace quarvel::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(QuarvelProcessTest, StartsLogsItsStartAndEndsCleanlyOnInterrupt) {
  auto first = start_running();
  ASSERT_FALSE(HasFailure());

  const std::string out = first->stdout_text();
  EXPECT_NE(out.find("*********** Application started ***********\n\n"), std::string::npos);
  EXPECT_NE(out.find("build_profile"), std::string::npos);
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << "a console that is a pipe gets no colour";
  EXPECT_NE(out.find("Application bootstrap context app_name=Tessivar"), std::string::npos);

  ASSERT_TRUE(eventually([&] { return fs::exists(log_file()); })) << log_file();
  const std::string file = read_file(log_file());
  EXPECT_NE(file.find("*********** Application started ***********\n\n"), std::string::npos);
  EXPECT_NE(file.find("Application bootstrap context app_name=Tessivar app_version=0.1.4"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find(std::string("log_dir=") + log_file().parent_path().string()),
            std::string::npos);
  EXPECT_EQ(file.find("\x1b["), std::string::npos) << "the file has no colour codes";

  ASSERT_TRUE(first->interrupt());
  EXPECT_EQ(first->wait(), 0) << first->stdout_text() << first->stderr_text();
  EXPECT_NE(first->stdout_text().find("Application exiting; running final cleanup hooks"),
            std::string::npos);
  // The interrupt is an exit request without a code, held back until the gateway lets go.
  const std::string end = read_file(log_file());
  const auto requested = end.find("Exit requested code=none");
  const auto decided = end.find(
      "Gateway shutdown decision for exit request shutdown_started=true "
      "prevent_exit=true");
  const auto passed = end.find("Exit requested code=0");
  const auto exiting = end.find("Application exiting; running final cleanup hooks");
  ASSERT_NE(exiting, std::string::npos) << end;
  EXPECT_LT(requested, decided);
  EXPECT_LT(decided, passed);
  EXPECT_LT(passed, exiting);
}

TEST_F(QuarvelProcessTest, ASecondStartHandsOverAndEndsWithZero) {
  auto first = start_running();
  ASSERT_FALSE(HasFailure());

  auto second = spawn("second", {"quarvel://open?x=1"});
  EXPECT_EQ(second->wait(), 0) << second->stderr_text();
  // The second start never got as far as logging.
  EXPECT_EQ(second->stdout_text().find("Application bootstrap context"), std::string::npos);

  EXPECT_TRUE(eventually([&] {
    return first->stdout_text().find("Secondary instance redirected to the primary instance") !=
           std::string::npos;
  })) << first->stdout_text();
  const std::string out = first->stdout_text();
  EXPECT_NE(out.find("Deep link received url=quarvel://open?x=1"), std::string::npos) << out;
  EXPECT_NE(out.find("quarvel://open?x=1"), std::string::npos);
  const std::string file = read_file(log_file());
  EXPECT_NE(file.find("Deep link received url=quarvel://open?x=1"), std::string::npos) << file;
  EXPECT_NE(file.find("Secondary instance redirected to the primary instance argc=2"),
            std::string::npos);

  ASSERT_TRUE(first->interrupt());
  EXPECT_EQ(first->wait(), 0) << first->stderr_text();
}

// Arguments and folder names are bytes to the system and need not be UTF-8 (a Latin-1 name,
// say): the program starts, and a second start still hands over and ends.
TEST_F(QuarvelProcessTest, ArgumentsAndAFolderThatAreNotUtf8StartAndHandOver) {
  cwd_ = root_ / "caf\xe9";
  fs::create_directories(cwd_);
  auto first = start_running({"/home/u/caf\xe9.txt"});
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(first->stdout_text().find("*********** Application started ***********"),
            std::string::npos);

  auto second = spawn("second", {"quarvel://open?x=1", "na\xefve \xff\xfe.txt"});
  EXPECT_EQ(second->wait(), 0) << second->stderr_text();
  EXPECT_TRUE(eventually([&] {
    return first->stdout_text().find("Secondary instance redirected to the primary instance") !=
           std::string::npos;
  })) << first->stdout_text()
      << first->stderr_text();
  const std::string file = read_file(log_file());
  EXPECT_NE(file.find("Deep link received url=quarvel://open?x=1"), std::string::npos) << file;
  EXPECT_NE(file.find("Secondary instance redirected to the primary instance argc=3"),
            std::string::npos)
      << file;

  ASSERT_TRUE(first->interrupt());
  EXPECT_EQ(first->wait(), 0) << first->stdout_text() << first->stderr_text();
}

// A terminal closing (SIGHUP) and a termination request end the program the same way an
// interrupt does: through the exit sequence, with exit code 0.
TEST_F(QuarvelProcessTest, TerminationAndHangUpEndCleanlyToo) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto first = start_running();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(::kill(first->pid, sig), 0);
    EXPECT_EQ(first->wait(), 0);
    EXPECT_NE(first->stdout_text().find("Application exiting; running final cleanup hooks"),
              std::string::npos)
        << first->stdout_text();
  }
}

// A console that goes away (the terminal or the pipe reader closed) must not take the program
// with it: the next log line fails to reach it, and the program goes on and ends as asked.
TEST_F(QuarvelProcessTest, OutlivesTheReaderOfItsConsole) {
  auto first = spawn("first", {}, {}, "", /*copy_stdout=*/false);
  auto console = first->take_stdout();
  ASSERT_TRUE(console.has_value());
  std::string seen;
  char buf[4096];
  while (seen.find("Application bootstrap context") == std::string::npos) {
    auto n = console->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    seen.append(buf, *n);
  }
  console.reset();  // the reader goes
  ASSERT_NE(seen.find("Application bootstrap context"), std::string::npos) << seen;

  ASSERT_TRUE(first->interrupt());
  EXPECT_EQ(first->wait(), 0) << first->stderr_text();
  // The lines the console lost are in the log file.
  EXPECT_NE(read_file(log_file()).find("Application exiting; running final cleanup hooks"),
            std::string::npos);
}

// Without a home folder nothing that lives there can be had, but the program still starts: its
// log goes to the temporary folder and log-in autostart is merely unavailable.
TEST_F(QuarvelProcessTest, StartsWithoutAHomeFolderAndLogsUnderTheTemporaryFolder) {
  with_home_ = false;
  auto first = start_running();
  ASSERT_FALSE(HasFailure());
  const fs::path log = root_ / "tmp" / "Quarvel" / "logs" / ("quarvel." + utc_date() + ".log");
  ASSERT_TRUE(eventually([&] { return fs::exists(log); })) << first->stdout_text();
  EXPECT_NE(read_file(log).find("Application bootstrap context"), std::string::npos);
  EXPECT_NE(first->stdout_text().find("No display is configured; using the headless backend"),
            std::string::npos);
  ASSERT_TRUE(first->interrupt());
  EXPECT_EQ(first->wait(), 0) << first->stderr_text();
}

// The desktop toolkit and web engine are loaded only with a display: a run without one maps
// none of their libraries (they would cost most of its start-up).
TEST_F(QuarvelProcessTest, AHeadlessRunMapsNoToolkitLibrary) {
  auto first = start_running();
  ASSERT_FALSE(HasFailure());
  const std::string maps = read_file("/proc/" + std::to_string(first->pid) + "/maps");
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << "the map was read";
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                              "libayatana-appindicator3", "libquarvel_gtk"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
  ASSERT_TRUE(first->interrupt());
  EXPECT_EQ(first->wait(), 0) << first->stderr_text();
}

// A display that is named but cannot be opened must not leave an invisible running instance
// behind that would swallow every later start.
TEST_F(QuarvelProcessTest, AConfiguredDisplayThatCannotBeOpenedIsAClearError) {
  extra_env_ = {"DISPLAY=:7391"};
  auto child = spawn("no-display");
  const auto code = child->wait();
  ASSERT_TRUE(code.has_value()) << "it ended by itself";
  EXPECT_NE(*code, 0);
  EXPECT_NE(child->stderr_text().find("a display is configured (DISPLAY=\":7391\""),
            std::string::npos)
      << child->stderr_text();
  EXPECT_FALSE(fs::exists(root_ / "run" / (std::string(quarvel::build::kIdentifier) + ".sock")))
      << "it never became the running instance";
}

// One HTTP/1.0 exchange with 127.0.0.1:<port>; the whole answer, or "" when it failed.
std::string http_get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

TEST_F(QuarvelProcessTest, TheSignInServerRunsFromStartAndServesTheStoredProfile) {
  const fs::path data = root_ / "home" / ".local/share" / quarvel::build::kIdentifier;
  fs::create_directories(data);
  std::ofstream(data / "auth.json") << R"({"token":"tk","profile":{"name":"N"}})";
  auto first = start_running();
  ASSERT_FALSE(HasFailure());

  std::string log;
  const int port = auth_server_port(log);
  ASSERT_NE(port, 0) << log;
  EXPECT_NE(log.find("[AuthServer] Auto-started the local callback server: redirect_url="),
            std::string::npos);
  const std::string answer = http_get(port, "/auth/profile");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"profile\":{\"name\":\"N\"},\"token\":\"tk\"}"))
      << answer;

  ASSERT_TRUE(first->interrupt());
  EXPECT_EQ(first->wait(), 0);
}

// Pipes put in place of the window state and of the sign-in store hold neither the start nor
// the profile route: each is refused at once as no regular file.
TEST_F(QuarvelProcessTest, PipesInPlaceOfItsFilesHoldNeitherTheStartNorTheProfileRoute) {
  const fs::path data = root_ / "home" / ".local/share" / quarvel::build::kIdentifier;
  fs::create_directories(data);
  ASSERT_EQ(::mkfifo((data / ".window-state.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((data / "auth.json").c_str(), 0600), 0);
  auto first = start_running();
  ASSERT_FALSE(HasFailure());

  std::string log;
  const int port = auth_server_port(log);
  ASSERT_NE(port, 0) << log;
  const std::string answer = http_get(port, "/auth/profile");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
  EXPECT_FALSE(answer.starts_with("HTTP/1.1 200")) << answer;

  ASSERT_TRUE(first->interrupt());
  EXPECT_EQ(first->wait(), 0) << first->stderr_text();
}

TEST_F(QuarvelProcessTest, StartsTheBundledAgentAndLeavesNoneBehind) {
  auto first = start_running({}, {kAgentOutlivesParent});
  ASSERT_FALSE(HasFailure());
  const std::string started =
      "[Gateway] Agent started successfully: port=" + std::to_string(agent_port_);
  ASSERT_TRUE(eventually([&] { return first->stdout_text().find(started) != std::string::npos; }))
      << first->stdout_text();
  const std::string out = first->stdout_text();
  const auto at = out.find("Agent process spawned: pid=Some(");
  ASSERT_NE(at, std::string::npos);
  KillAtEnd agent;
  agent.pid = std::stoi(out.substr(at + std::string("Agent process spawned: pid=Some(").size()));
  EXPECT_TRUE(process_running(agent.pid));
  // It holds nothing the application had open, the log file among them.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(agent.pid) + "/fd", ec))
    EXPECT_NE(fs::read_symlink(entry.path(), ec), log_file()) << entry.path();

  ASSERT_TRUE(first->interrupt());
  EXPECT_EQ(first->wait(), 0) << first->stderr_text();
  // Once the application is gone, so is its agent: the application ended it, since this agent
  // would outlive it.
  EXPECT_TRUE(eventually([&] { return !process_running(agent.pid); }, 5s));
  EXPECT_NE(
      first->stdout_text().find("[Gateway] Agent stopped: port=" + std::to_string(agent_port_)),
      std::string::npos);
}

}  // namespace
