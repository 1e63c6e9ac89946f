#include "tests/e2e/gtk/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace quarvel::e2e {

namespace {
pid_t g_pid = -1;
std::optional<std::string> g_display;
bool g_tried = false;

std::optional<std::string> find_xvfb() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    auto p = std::filesystem::path(dir) / "Xvfb";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  ::pclose(f);
  return out;
}
}  // namespace

std::optional<std::string> Xvfb::start_once() {
  if (g_tried) return g_display;
  g_tried = true;
  auto binary = find_xvfb();
  if (!binary) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // -displayfd lets the server pick a free display number and tell it once it is ready.
  std::string fd = std::to_string(fds[1]);
  std::array<const char*, 10> argv{binary->c_str(), "-displayfd", fd.c_str(), "-screen",  "0",
                                   "1280x800x24",   "-nolisten",  "tcp",      "-noreset", nullptr};
  // A forked child that dies with the test process: a crashed test leaves no server behind.
  pid_t parent = ::getpid();
  g_pid = ::fork();
  if (g_pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::fcntl(fds[1], F_SETFD, 0);
    ::execv(binary->c_str(), const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (g_pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 15000) > 0) {
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) {
    stop();
    return std::nullopt;
  }
  g_display = ":" + number;
  std::atexit(&Xvfb::stop);
  return g_display;
}

void Xvfb::stop() {
  if (g_pid <= 0) return;
  ::kill(g_pid, SIGTERM);
  int status = 0;
  ::waitpid(g_pid, &status, 0);
  g_pid = -1;
}

std::optional<std::string> screenshot_png(const std::string& display, const std::string& path,
                                          std::string& error) {
  std::string command =
      "xwd -root -silent -display '" + display + "' | convert xwd:- 'png:" + path + "' 2>&1";
  error = run_capture(command);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) == 0)
    return std::nullopt;
  return path;
}

long png_colour_count(const std::string& path) {
  auto out = run_capture("convert '" + path + "' -format %k info: 2>/dev/null");
  return std::strtol(out.c_str(), nullptr, 10);
}

}  // namespace quarvel::e2e
