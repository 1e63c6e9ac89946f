#pragma once

// Runs the built program as a user would: its own HOME and runtime folder, output captured.
// QUARVEL_BINARY names the program, unless a test sets program_.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "common/testing/unused_port.h"
#include "quarvel/build_settings.h"

extern char** environ;

namespace quarvel::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A started program may take a while on a loaded machine: a longer default wait.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return common::testing::eventually(done, limit, 20ms);
}

inline std::string utc_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Whether a process exists and has not ended (a zombie has ended).
inline bool process_running(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// For a run whose test checks that the run ends its agent: the stand-in agent then keeps running
// when its parent ends, so only the application's own stop can end it.
inline const std::string kAgentOutlivesParent = "QUARVEL_STANDIN_OUTLIVE_PARENT=1";

// Kills a process, when the test ends, that is still running then: an agent that such a run
// left behind is not left to the machine.
struct KillAtEnd {
  pid_t pid = -1;
  KillAtEnd() = default;
  KillAtEnd(const KillAtEnd&) = delete;
  KillAtEnd& operator=(const KillAtEnd&) = delete;
  ~KillAtEnd() {
    if (pid > 0 && process_running(pid)) ::kill(pid, SIGKILL);
  }
};

struct Child {
  pid_t pid = -1;
  fs::path out;
  fs::path err;

  std::string stdout_text() const { return read_file(out); }
  std::string stderr_text() const { return read_file(err); }

  // The exit code, or none when it did not end in time (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds limit = 20s) {
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      pid = -1;
      return std::nullopt;
    }
    pid = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }

  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

class QuarvelProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"home", "run", "tmp"}) fs::create_directories(root_ / sub);
    ::chmod((root_ / "run").c_str(), 0700);
  }

  // `env` adds variables to the child's environment (a DISPLAY, say), in place of inherited ones
  // of the same name.
  // `program` runs in place of the program under test (a desktop tool that starts it, say).
  std::unique_ptr<Child> spawn(const std::string& name, std::vector<std::string> args = {},
                               std::vector<std::string> env = {}, std::string program = "") {
    if (program.empty()) program = program_;
    env.insert(env.begin(), extra_env_.begin(), extra_env_.end());
    auto child = std::make_unique<Child>();
    child->out = root_ / (name + ".out");
    child->err = root_ / (name + ".err");
    std::vector<std::string> env_text;
    auto given = [&](std::string_view v) {
      for (const auto& own : env)
        if (v.substr(0, v.find('=') + 1) == own.substr(0, own.find('=') + 1)) return true;
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (given(v)) continue;
      if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("TMPDIR=") ||
          v.starts_with("SPDLOG_LEVEL=") || v.starts_with("DISPLAY=") ||
          v.starts_with("WAYLAND_DISPLAY="))
        continue;
      env_text.emplace_back(v);
    }
    if (with_home_) env_text.push_back("HOME=" + (root_ / "home").string());
    env_text.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    env_text.push_back("TMPDIR=" + (root_ / "tmp").string());
    // The agent this program starts gets a port of its own, away from other runs.
    env_text.push_back("QUARVEL_GATEWAY_TEST_PORT=" + std::to_string(agent_port_));
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    args.insert(args.begin(), program);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd_.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd_.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd_ >= 0)
      posix_spawn_file_actions_adddup2(&actions, stdout_fd_, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, child->out.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, child->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int rc =
        posix_spawn(&child->pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << program;
    return child;
  }

  // Starts the first instance and waits until its set-up hook has logged.
  std::unique_ptr<Child> start_running(std::vector<std::string> args = {},
                                       std::vector<std::string> env = {}) {
    auto first = spawn("first", std::move(args), std::move(env));
    EXPECT_TRUE(eventually([&] {
      return first->stdout_text().find("Application bootstrap context") != std::string::npos;
    })) << "stdout:\n"
        << first->stdout_text() << "\nstderr:\n"
        << first->stderr_text();
    return first;
  }

  fs::path log_file() const {
    return root_ / "home" / ".local/share" / quarvel::build::kIdentifier / "logs" /
           ("quarvel." + utc_date() + ".log");
  }

  // The sign-in server's port, from the line that publishes its base address, once the running
  // instance has logged it; 0 when it never does. `log` gets the log as last read.
  int auth_server_port(std::string& log) const {
    const std::string key = "env_value=http://127.0.0.1:";
    if (!eventually([&] {
          log = read_file(log_file());
          return log.find(key) != std::string::npos;
        }))
      return 0;
    return std::stoi(log.substr(log.find(key) + key.size()));
  }

  quarvel::common::testing::TempDir temp_{"quarvel-e2e"};
  const fs::path root_ = temp_.path();
  std::string program_ = QUARVEL_BINARY;  // the program spawn() starts
  bool with_home_ = true;                 // false: the child gets no HOME at all
  std::vector<std::string> extra_env_;    // added to every child's environment
  int stdout_fd_ = -1;                    // when set, the child's output goes there, not to a file
  fs::path cwd_;                          // when set, the children start in this folder
  const std::uint16_t agent_port_ = common::testing::unused_port();
};

}  // namespace quarvel::e2e
