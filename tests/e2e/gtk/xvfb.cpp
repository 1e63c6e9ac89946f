/*
 * Runs a virtual X server and window manager as child processes, and reads or drives what is on
 * the screen by running shell commands and searching their text. The process ids and outcomes live
 * in file-wide variables, so one server and one manager serve the whole test process. The server
 * has to be started first, since the manager needs its display name. The window queries name no
 * display themselves: they inherit DISPLAY from this process, so it must be set before they are
 * called.
 */
#include "tests/e2e/gtk/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/environment.h"
#include "platform/path_text.h"

namespace quarvel::e2e {

namespace {
pid_t g_pid = -1;
pid_t g_wm_pid = -1;
std::optional<std::string> g_display;
// Tells a failed start from one not yet tried, as the display is empty in both cases.
bool g_tried = false;
std::optional<bool> g_wm_started;

std::optional<std::string> find_xvfb() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    auto p = platform::path_from_utf8(dir) / "Xvfb";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

std::string run_capture(const std::string& command);

// A forked child that dies with the test process: a crashed test leaves nothing behind.
pid_t spawn_tied(const char* binary, const char* const* argv, int keep_fd = -1) {
  // Taken before the fork, so the child has the real parent's id to compare with.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect sends no death signal; the changed parent id
    // reveals that case. The signal follows the thread that forked, so that thread must outlive
    // the child.
    if (::getppid() != parent) ::_exit(127);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // Clears close-on-exec on this one descriptor so it survives execv; other descriptors opened
    // with that flag close.
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execv(binary, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return pid;
}

// Waits for the child to end so no zombie stays, then resets the id, which makes a repeated stop
// do nothing.
void stop_child(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// The exit status is dropped: a command that fails without printing gives an empty string, as does
// a failed popen.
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
  // The parent then closes its own write end; otherwise a server that died early would never
  // produce end of file on the pipe.
  g_pid = spawn_tied(binary->c_str(), argv.data(), fds[1]);
  ::close(fds[1]);
  if (g_pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // The 15 seconds apply to each byte, not to the whole number. Reading "99" and a newline gives
  // display ":99".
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
  stop_child(g_wm_pid);
  stop_child(g_pid);
}

void use_display(const std::string& display) {
  platform::set_env("DISPLAY", display);
  platform::unset_env("WAYLAND_DISPLAY");
  platform::set_env("NO_AT_BRIDGE", "1");
  platform::set_env("GDK_BACKEND", "x11");
  if (!platform::get_env("DBUS_SESSION_BUS_ADDRESS"))
    platform::set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarvel-e2e-bus");
}

bool Xvfb::start_window_manager() {
  if (g_wm_started) return *g_wm_started;
  // Recorded before trying, so a failure is remembered and later calls return false at once.
  g_wm_started = false;
  if (!g_display || ::access("/usr/bin/openbox", X_OK) != 0) return false;
  // Both openbox and the wmctrl probe inherit this variable.
  platform::set_env("DISPLAY", *g_display);
  std::array<const char*, 3> argv{"/usr/bin/openbox", "--sm-disable", nullptr};
  g_wm_pid = spawn_tied(argv[0], argv.data());
  if (g_wm_pid < 0) return false;
  // The manager has taken the screen once it names itself to the EWMH tools.
  const std::string probe = "wmctrl -m 2>/dev/null";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (run_capture(probe).find("Openbox") != std::string::npos) {
      g_wm_started = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string command_output(const std::string& command) {
  return run_capture(command);
}

bool x_tools_present() {
  for (const char* tool : {"xdotool", "wmctrl", "xprop", "xwininfo"})
    if (run_capture(std::string("command -v ") + tool).empty()) return false;
  return true;
}

std::string x_window(const std::string& title, const std::string& label, bool visible_only) {
  std::istringstream ids(run_capture(std::string("xdotool search ") +
                                     (visible_only ? "--onlyvisible " : "") + "--name '" + title +
                                     "' 2>/dev/null"));
  // The label is matched with its quotes, so "main" does not match a role such as "main2". The
  // first match wins.
  for (std::string id; std::getline(ids, id);)
    if (run_capture("xprop -id " + id + " WM_WINDOW_ROLE 2>/dev/null").find("\"" + label + "\"") !=
        std::string::npos)
      return id;
  return {};
}

std::string net_wm_state(const std::string& xid) {
  return run_capture("xprop -id " + xid + " _NET_WM_STATE 2>/dev/null");
}

long xwininfo_number(const std::string& xid, const std::string& key) {
  std::string info = run_capture("xwininfo -id " + xid + " 2>/dev/null");
  // Takes the first occurrence of the key; strtol skips the blanks after it, so "Width: 1200"
  // gives 1200.
  auto at = info.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(info.c_str() + at + key.size(), nullptr, 10);
}

bool viewable(const std::string& xid) {
  return run_capture("xwininfo -id " + xid + " 2>/dev/null").find("IsViewable") !=
         std::string::npos;
}

std::optional<std::string> screenshot_png(const std::string& display, const std::string& path,
                                          std::string& error) {
  std::string command =
      "xwd -root -silent -display '" + display + "' | convert xwd:- 'png:" + path + "' 2>&1";
  // Only convert's error stream is captured here, so success is judged by a non-empty file, not by
  // this text.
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
