#pragma once

// Runs the built program as a user would: its own profile, temporary and runtime folders, its
// output captured. QUARVEL_BINARY names the program, unless a test sets program_.
//
// The profile folder is HOME where the system takes it from the environment. Windows takes it
// from the account, whatever the environment says: there the test program runs in a Wine prefix
// of its own, whose user profile is the test's alone (see CMakeLists.txt).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "common/testing/unused_port.h"
#include "platform/environment.h"
#include "platform/known_folders.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/testing/process_control.h"
#include "quarvel/build_settings.h"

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

// Today in UTC, as the log file's name has it ("2026-12-18").
inline std::string utc_date() {
  const std::chrono::year_month_day day{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return buf;
}

// Whether a process exists and has not ended: it still runs an executable (an ended process,
// a zombie among them, names none).
inline bool process_running(std::int64_t pid) {
  return pid > 0 && platform::process_executable(static_cast<std::uint32_t>(pid)).has_value();
}

// For a run whose test checks that the run ends its agent: the stand-in agent then keeps running
// when its parent ends, so only the application's own stop can end it.
inline const std::string kAgentOutlivesParent = "QUARVEL_STANDIN_OUTLIVE_PARENT=1";

// Kills a process, when the test ends, that is still running then: an agent that such a run
// left behind is not left to the machine.
struct KillAtEnd {
  std::int64_t pid = -1;
  KillAtEnd() = default;
  KillAtEnd(const KillAtEnd&) = delete;
  KillAtEnd& operator=(const KillAtEnd&) = delete;
  ~KillAtEnd() {
    if (process_running(pid))
      (void)platform::testing::kill_process(static_cast<std::uint32_t>(pid));
  }
};

// A started program. Its standard output and error are copied into files as they come, unless
// the test takes the output pipe itself (take_stdout before anything is read).
struct Child {
  std::int64_t pid = -1;
  fs::path out;
  fs::path err;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string stdout_text() const { return read_file(out); }
  std::string stderr_text() const { return read_file(err); }

  // Whether its standard output comes to hold `text` in time.
  bool shows(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return eventually([&] { return stdout_text().find(text) != std::string::npos; }, limit);
  }

  // Whether it has not ended yet.
  bool running() {
    if (!process_) return false;
    auto status = process_->try_wait();
    return status && !*status;
  }

  // The exit code, or none when it did not end in time (it is then killed). The handle goes
  // once it has ended: on Windows an open handle keeps an ended process looking alive to those
  // that ask for it by id, its stand-in agent among them.
  std::optional<int> wait(std::chrono::milliseconds limit = 20s) {
    if (!process_) return exit_code_;
    std::optional<platform::ExitStatus> ended;
    eventually(
        [&] {
          auto status = process_->try_wait();
          if (status && *status) ended = **status;
          return ended.has_value() || !status;
        },
        limit);
    if (!ended) {
      (void)platform::testing::kill_process(static_cast<std::uint32_t>(pid));
      (void)process_->wait();
    } else if (ended->signal) {
      exit_code_ = 128 + *ended->signal;
    } else {
      exit_code_ = static_cast<int>(ended->code.value_or(-1));
    }
    process_.reset();
    finish();
    return exit_code_;
  }

  // Asks it to end as Ctrl-C at its console does.
  [[nodiscard]] bool interrupt() const {
    return !platform::testing::interrupt_process(static_cast<std::uint32_t>(pid));
  }

  // Its standard output as a pipe the test reads and closes as it likes.
  std::optional<platform::PipeReader> take_stdout() {
    if (!stdout_reader_) return std::nullopt;
    return std::exchange(stdout_reader_, std::nullopt);
  }

  ~Child() {
    if (process_ && running()) {
      (void)platform::testing::kill_process(static_cast<std::uint32_t>(pid));
      (void)process_->wait();
    }
    finish();
  }

 private:
  friend class QuarvelProcessTest;

  // Copies a pipe into a file until the writer closes it.
  void copy_to_file(platform::PipeReader reader, const fs::path& file) {
    copiers_.emplace_back([reader = std::move(reader), file, done = copies_done_]() mutable {
      std::ofstream to(file, std::ios::binary);
      char buffer[4096];
      for (;;) {
        auto got = reader.read(buffer, sizeof buffer);
        if (!got || *got == 0) break;
        to.write(buffer, static_cast<std::streamsize>(*got));
        to.flush();
      }
      ++*done;
    });
  }

  // Once it has ended: the copies are complete when its pipes close. A process it started may
  // still hold them (a helper a desktop tool leaves running): the copies then go on without
  // anyone waiting for them, and own nothing of this object.
  void finish() {
    stdout_reader_.reset();
    const bool complete =
        eventually([&] { return *copies_done_ == static_cast<int>(copiers_.size()); }, 5s);
    for (auto& copier : copiers_) {
      if (complete)
        copier.join();
      else
        copier.detach();
    }
    copiers_.clear();
    copies_done_ = std::make_shared<std::atomic<int>>(0);
  }

  std::optional<platform::ChildProcess> process_;  // until it has ended and been waited for
  std::optional<int> exit_code_;
  std::optional<platform::PipeReader> stdout_reader_;  // until copied or taken
  std::vector<std::thread> copiers_;
  std::shared_ptr<std::atomic<int>> copies_done_ = std::make_shared<std::atomic<int>>(0);
};

class QuarvelProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"home", "run", "tmp"}) fs::create_directories(root_ / sub);
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }

  // `env` adds variables to the child's environment (a DISPLAY, say), in place of inherited ones
  // of the same name.
  // `program` runs in place of the program under test (a desktop tool that starts it, say).
  // `copy_stdout` false: the test takes the output pipe with take_stdout().
  std::unique_ptr<Child> spawn(const std::string& name, std::vector<std::string> args = {},
                               std::vector<std::string> env = {}, std::string program = "",
                               bool copy_stdout = true) {
    if (program.empty()) program = program_;
    env.insert(env.begin(), extra_env_.begin(), extra_env_.end());
    auto child = std::make_unique<Child>();
    child->out = root_ / (name + ".out");
    child->err = root_ / (name + ".err");

    platform::ProcessSpec spec;
    spec.program = platform::path_from_utf8(program);
    spec.args = std::move(args);
    spec.working_dir = cwd_;
    spec.pipe_output = true;
    // In the test's own process group, as a program started from a shell is.
    spec.own_process_group = false;
    for (const auto& [key, value] : platform::environment_snapshot()) {
      if (key == "HOME" || key.starts_with("XDG_") || key == "TMPDIR" || key == "TMP" ||
          key == "TEMP" || key == "SPDLOG_LEVEL" || key == "DISPLAY" || key == "WAYLAND_DISPLAY")
        continue;
      spec.environment[key] = value;
    }
    if (with_home_) spec.environment["HOME"] = platform::utf8_from_path(root_ / "home");
    spec.environment["XDG_RUNTIME_DIR"] = platform::utf8_from_path(root_ / "run");
    for (const char* tmp : {"TMPDIR", "TMP", "TEMP"})
      spec.environment[tmp] = platform::utf8_from_path(root_ / "tmp");
    // The agent this program starts gets a port of its own, away from other runs.
    spec.environment["QUARVEL_GATEWAY_TEST_PORT"] = std::to_string(agent_port_);
    for (const auto& entry : env) {
      const auto eq = entry.find('=');
      spec.environment[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }

    auto started = platform::ChildProcess::spawn(spec);
    EXPECT_TRUE(started.has_value())
        << "cannot start " << program << ": " << (started ? "" : started.error().message());
    if (!started) {
      std::ofstream(child->out).flush();
      std::ofstream(child->err).flush();
      return child;
    }
    child->pid = started->id().value_or(0);
    auto out = started->take_stdout();
    auto err = started->take_stderr();
    child->process_ = std::move(*started);
    // The files exist from the start, however late the first bytes come.
    std::ofstream(child->out).flush();
    if (copy_stdout && out) child->copy_to_file(std::move(*out), child->out);
    if (!copy_stdout) child->stdout_reader_ = std::move(out);
    if (err) child->copy_to_file(std::move(*err), child->err);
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

  // The folder the program takes as the user's profile, which holds its home (".quarvel"):
  // HOME as its environment has it, or the account's profile where the system says so.
  fs::path profile_dir() const {
    auto dir =
        platform::session_home_dir([&](const std::string& name) { return child_variable(name); });
    EXPECT_TRUE(dir.has_value());
    return platform::path_from_utf8(dir.value_or(""));
  }

  // The folder the program keeps its data in: the system's per-user data folder as the
  // program's environment names it.
  fs::path data_dir() const {
    auto dir =
        platform::user_data_dir([&](const std::string& name) { return child_variable(name); });
    EXPECT_TRUE(dir.has_value());
    return platform::path_from_utf8(dir.value_or("")) / quarvel::build::kIdentifier;
  }

  // The folders spawn() names in a child's environment (the rest it does not look at).
  std::optional<std::string> child_variable(const std::string& name) const {
    if (name == "HOME" && with_home_) return platform::utf8_from_path(root_ / "home");
    return std::nullopt;
  }

  fs::path log_file() const { return data_dir() / "logs" / ("quarvel." + utc_date() + ".log"); }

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
  fs::path cwd_;                          // when set, the children start in this folder
  const std::uint16_t agent_port_ = common::testing::unused_port();
};

}  // namespace quarvel::e2e
