/*
 * Runs a private D-Bus daemon in a temporary folder and answers sleep inhibitor calls on it under
 * the login manager's bus name. The bus has to be up first, because the service connects to its
 * address. A background thread does the D-Bus work: it records each Inhibit call and, unless told
 * to refuse, replies with the write end of a new pipe and keeps the read end. Other threads look
 * at the records and pipes under a mutex, and an inhibitor counts as held while its pipe still has
 * a writer.
 */
#include "platform/testing/logind_stand_in.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace quarvel::platform::testing {

namespace {

// Reads one line from `fd` within `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 20 ms lets the loop recheck the deadline even when the writer stays
    // silent.
    if (::poll(&p, 1, 20) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  // On timeout, end of file or a read error a partial line is dropped, so an empty result means
  // that no usable line came.
  return {};
}

}  // namespace

PrivateBus::PrivateBus() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarvel-bus-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    problem_ = "cannot create a folder for the bus";
    return;
  }
  // mkdtemp has filled in the X characters in place, so `pattern` is now the real path. Setting
  // `dir_` only here means the destructor removes only a folder that was made.
  dir_ = pattern;
  const std::string config = dir_ + "/bus.conf";
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path=)"
      << dir_ << R"(/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    problem_ = "cannot make a pipe";
    return;
  }
  const std::string config_arg = "--config-file=" + config;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 3);  // dup2 clears close-on-exec on the copy
    ::execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile",
             "--print-address=3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end is closed before this read, so a child that exits early, for example
  // because the daemon is not installed, gives end of file at once instead of a ten-second wait.
  if (pid_ > 0) address_ = read_line(out[0], std::chrono::seconds(10));
  ::close(out[0]);
  if (address_.empty()) problem_ = "dbus-daemon did not start (is it installed?)";
}

PrivateBus::~PrivateBus() {
  // After a failed fork `pid_` is -1, and kill with -1 would signal every process this user may
  // signal. The wait reaps the daemon before its folder is removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

LogindStandIn::LogindStandIn(const std::string& bus_address, bool refuse)
    : address_(bus_address), refuse_(refuse) {
  thread_ = std::thread([this] { serve(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the bus name is owned, so that a client started afterwards finds the service.
  // serve() sets `stopping_` when its setup fails, which ends this wait early.
  while (!ready_ && !stopping_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

LogindStandIn::~LogindStandIn() {
  stopping_ = true;
  // serve() sees the flag after at most about one 20 ms wait for traffic; joining here keeps the
  // members it uses alive until it has returned.
  if (thread_.joinable()) thread_.join();
}

std::vector<Inhibition> LogindStandIn::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Gives the count up to two seconds to reach `expected`, since a descriptor may be closed slightly
// later than the caller asks. The last count is returned either way, so compare it with the
// expected one.
int LogindStandIn::held(int expected) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    int count = 0;
    {
      std::lock_guard lock(mutex_);
      for (const UniqueFd& fd : read_ends_) {
        // The write end is with the caller; once every copy of it is closed the read end
        // reports end of file.
        pollfd p{fd.get(), POLLIN, 0};
        // Nothing is written to these pipes, so a poll result of 0 means a writer is still open:
        // with three pipes and one released, the count is 2.
        if (::poll(&p, 1, 0) == 0) ++count;
      }
    }
    if (count == expected || std::chrono::steady_clock::now() >= deadline) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void LogindStandIn::serve() {
  DBusError error;
  dbus_error_init(&error);
  // A private connection is used because this code closes it itself, which libdbus does not allow
  // for a shared one.
  DBusConnection* bus = dbus_connection_open_private(address_.c_str(), &error);
  if (!bus || !dbus_bus_register(bus, &error) ||
      dbus_bus_request_name(bus, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
          DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    dbus_error_free(&error);
    if (bus) {
      dbus_connection_close(bus);
      dbus_connection_unref(bus);
    }
    stopping_ = true;
    return;
  }
  // Losing the bus must not end the whole process; the loop below stops instead.
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  ready_ = true;
  while (!stopping_ && dbus_connection_read_write(bus, 20)) {
    while (DBusMessage* message = dbus_connection_pop_message(bus)) {
      if (dbus_message_is_method_call(message, "org.freedesktop.login1.Manager", "Inhibit")) {
        // The pointers start as empty strings in case the arguments do not match, and once filled
        // they point into `message`, so they are valid only until it is released below.
        const char *what = "", *who = "", *why = "", *mode = "";
        dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                              DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
        {
          std::lock_guard lock(mutex_);
          calls_.push_back({what, who, why, mode});
        }
        DBusMessage* reply = nullptr;
        if (refuse_) {
          reply = dbus_message_new_error(message, "org.freedesktop.DBus.Error.AccessDenied",
                                         "Permission denied");
        } else {
          int ends[2];
          if (::pipe2(ends, O_CLOEXEC) == 0) {
            reply = dbus_message_new_method_return(message);
            dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &ends[1], DBUS_TYPE_INVALID);
            ::close(ends[1]);  // the message carries its own copy
            // The read end is stored before the reply goes out, so held() can already count this
            // inhibitor when the caller receives its descriptor.
            std::lock_guard lock(mutex_);
            read_ends_.emplace_back(ends[0]);
          }
        }
        if (reply) {
          dbus_connection_send(bus, reply, nullptr);
          // Sending only queues the reply; the flush writes it out now, so the caller does not
          // wait for the next pass of the loop.
          dbus_connection_flush(bus);
          dbus_message_unref(reply);
        }
      }
      dbus_message_unref(message);
    }
  }
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
}

}  // namespace quarvel::platform::testing
