#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "platform/posix/launch.h"

extern char** environ;

namespace quarvel::platform {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

ExitStatus from_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace

std::string_view executable_suffix() {
  return "";
}

char path_list_separator() {
  return ':';
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t parent_process_id() {
  return static_cast<std::uint32_t>(::getppid());
}

// ------------------------------------------------------------------------------ PipeReader

std::expected<std::size_t, std::error_code> PipeReader::read(char* buffer, std::size_t size) {
  if (!valid()) return std::unexpected(errno_code(EBADF));
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_.get()), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
}

// ---------------------------------------------------------------------------- ChildProcess

struct ChildProcess::Impl {
  pid_t pid = -1;
  std::optional<ExitStatus> status;  // set once reaped
  UniqueHandle out;
  UniqueHandle err;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!impl_ || impl_->pid <= 0 || impl_->status) return;
  // Never kill on drop; only make sure the ended process does not stay a zombie.
  posix::reap_in_background(impl_->pid);
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const ProcessSpec& spec) {
  auto impl = std::make_unique<Impl>();
  // The read ends go to the child's handle, the write ends to the child.
  UniqueFd out_write, err_write;
  if (spec.pipe_output) {
    // Close-on-exec, so that no other child started meanwhile keeps a write end open.
    for (auto [read_end, write_end] :
         {std::pair{&impl->out, &out_write}, std::pair{&impl->err, &err_write}}) {
      int ends[2] = {-1, -1};
      if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
      read_end->reset(ends[0]);
      write_end->reset(ends[1]);
    }
  }

  std::vector<std::string> argv_text;
  argv_text.reserve(spec.args.size() + 1);
  argv_text.push_back(spec.program.string());
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  env_text.reserve(spec.environment.size());
  for (const auto& [k, v] : spec.environment) env_text.emplace_back(k).append(1, '=').append(v);
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.pipe_output) {
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  }
  if (!spec.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir.c_str());
  // Only the standard streams go along: a descriptor that some library opened without
  // close-on-exec (a listening socket, a log file) would otherwise live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // With its own process group, a Ctrl-C at the terminal reaches the application, which then
  // stops the child in order, instead of reaching both at once.
  const posix::SpawnAttributes attr(spec.own_process_group);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, spec.program.c_str(), &actions, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  out_write.reset();
  err_write.reset();
  if (rc != 0) return std::unexpected(errno_code(rc));
  impl->pid = pid;
  return ChildProcess(std::move(impl));
}

std::optional<std::uint32_t> ChildProcess::id() const {
  if (!impl_ || impl_->pid <= 0 || impl_->status) return std::nullopt;
  return static_cast<std::uint32_t>(impl_->pid);
}

std::optional<PipeReader> ChildProcess::take_stdout() {
  if (!impl_ || !impl_->out) return std::nullopt;
  return PipeReader(std::move(impl_->out));
}

std::optional<PipeReader> ChildProcess::take_stderr() {
  if (!impl_ || !impl_->err) return std::nullopt;
  return PipeReader(std::move(impl_->err));
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
  if (!impl_) return std::unexpected(errno_code(ECHILD));
  if (impl_->status) return impl_->status;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(impl_->pid, &status, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r == impl_->pid) {
      impl_->status = from_wait_status(status);
      return impl_->status;
    }
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
}

std::expected<ExitStatus, std::error_code> ChildProcess::wait() {
  if (!impl_) return std::unexpected(errno_code(ECHILD));
  if (impl_->status) return *impl_->status;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(impl_->pid, &status, 0);
    if (r == impl_->pid) {
      impl_->status = from_wait_status(status);
      return *impl_->status;
    }
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
}

// --------------------------------------------------------------------------- process tools

namespace {

struct ProcStat {
  pid_t ppid = 0;
  char state = '?';
};

// Fields of /proc/<pid>/stat after the command name, which may itself hold spaces and ")".
// Read with plain system calls: the process may vanish mid-read, which is an answer, not a
// fault.
std::optional<ProcStat> read_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  std::string text;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcStat out;
  rest >> out.state >> out.ppid;
  if (!rest) return std::nullopt;
  return out;
}

std::unordered_multimap<pid_t, pid_t> children_by_parent() {
  std::unordered_multimap<pid_t, pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    if (auto stat = read_stat(static_cast<pid_t>(pid))) out.emplace(stat->ppid, pid);
  }
  ::closedir(dir);
  return out;
}

// Whether a thread other than the first one of `pid` is still listed. A process whose first
// thread has ended already shows that thread as a zombie, but it ends only with its last thread
// (its parent cannot collect it before), and those threads may still be closing its files and
// sockets.
bool other_threads_left(pid_t pid) {
  const std::string leader = std::to_string(pid);
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + leader + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() != leader) return true;
  }
  return false;
}

}  // namespace

std::expected<TreeTermination, std::error_code> terminate_process_tree(std::uint32_t pid,
                                                                       bool force) {
  const auto root = static_cast<pid_t>(pid);
  if (root <= 0) return std::unexpected(errno_code(EINVAL));
  TreeTermination out;
  const int sig = force ? SIGKILL : SIGTERM;
  // Stop the root first so that it starts nothing new while the tree is collected; its
  // descendants are found by their parent ids as they stand.
  const bool root_present = ::kill(root, SIGSTOP) == 0;
  if (!root_present && errno != ESRCH) return std::unexpected(errno_code(errno));
  if (root_present) {
    std::vector<pid_t> tree{root};
    std::set<pid_t> seen{root};
    const auto children = children_by_parent();
    for (std::size_t i = 0; i < tree.size(); ++i) {
      auto [first, last] = children.equal_range(tree[i]);
      for (auto it = first; it != last; ++it)
        if (seen.insert(it->second).second) tree.push_back(it->second);
    }
    for (pid_t p : tree)
      if (::kill(p, sig) == 0) ++out.processes;
    // A stopped process only acts on SIGTERM once it runs again.
    ::kill(root, SIGCONT);
  }
  // The group the root leads: descendants already re-parented away from it are still there.
  // A group keeps its id from being reused while it exists, so this reaches no stranger.
  const bool group_signalled = ::kill(-root, sig) == 0;
  out.status.code = (root_present || group_signalled) ? 0 : 128;  // 128: no such process
  return out;
}

std::expected<bool, std::error_code> is_process_running(std::uint32_t pid) {
  if (pid == 0) return false;
  auto stat = read_stat(static_cast<pid_t>(pid));
  if (!stat) {
    std::error_code ec;
    if (fs::exists("/proc/" + std::to_string(pid), ec)) return true;  // unreadable but present
    return false;
  }
  if (stat->state != 'Z' && stat->state != 'X') return true;
  return other_threads_left(static_cast<pid_t>(pid));
}

std::optional<fs::path> process_executable(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

void keep_from_children(std::uintptr_t native_handle) {
  const int fd = static_cast<int>(native_handle);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

namespace {

// The effective user id of a process, from the "Uid:" line of its status (real, effective,
// saved, file system).
std::optional<uid_t> process_uid(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    uid_t real = 0, effective = 0;
    if (fields >> real >> effective) return effective;
    return std::nullopt;
  }
  return std::nullopt;
}

// Local addresses that hold 127.0.0.1 at a port, as /proc/net/tcp and tcp6 write them: each
// 32-bit word in the machine's byte order.
bool holds_loopback(std::string_view address) {
  static constexpr std::string_view kHeld[] = {
      "0100007F",                          // 127.0.0.1
      "00000000",                          // 0.0.0.0
      "00000000000000000000000000000000",  // ::
      "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
  };
  for (auto held : kHeld)
    if (address == held) return true;
  return false;
}

}  // namespace

std::optional<bool> process_is_own_user(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto uid = process_uid(pid);
  if (!uid) {
    std::error_code ec;
    if (!fs::exists("/proc/" + std::to_string(pid), ec)) return std::nullopt;
    return false;  // there, but its owner cannot be read
  }
  return *uid == ::geteuid();
}

std::optional<bool> port_listener_is_own_user(std::uint16_t port) {
  constexpr std::string_view kListening = "0A";
  std::optional<bool> own_user;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      uid_t uid = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
        continue;
      const auto colon = local.find(':');
      if (state != kListening || colon == std::string::npos) continue;
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      if (!holds_loopback(std::string_view(local).substr(0, colon))) continue;
      if (uid != ::geteuid()) return false;
      own_user = true;
    }
  }
  return own_user;
}

namespace {

// The program to run again: the link names the file this process was started from, with
// " (deleted)" appended once that file has been replaced or removed.
std::optional<fs::path> restart_program() {
  auto exe = process_executable(current_process_id());
  if (!exe) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = exe->string();
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return fs::path(text);
}

}  // namespace

std::error_code start_program_again(const std::vector<std::string>& args) {
  auto program = restart_program();
  if (!program) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::vector<std::string> argv_text = args;
  if (argv_text.empty()) argv_text.push_back(program->string());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The standard streams are shared; the new run stays in our process group and session.
  // Nothing else goes along: a listening socket would stay bound in the new run.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const posix::SpawnAttributes attr(false);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return errno_code(rc);
  return {};
}

}  // namespace quarvel::platform
