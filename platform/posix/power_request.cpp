/*
 * Blocks system sleep by asking the login manager for an inhibitor and keeping the file descriptor
 * it returns. Each acquire() opens a bus connection, registers on it, sends one call and drops the
 * connection again, so the descriptor, passed out as an integer handle, is the only thing that
 * outlasts it. Closing that descriptor through release() ends the request.
 */
#include <dbus/dbus.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "platform/environment.h"
#include "platform/posix/logind_inhibitor.h"

namespace quarvel::platform::posix {

namespace {

struct ConnectionCloser {
  void operator()(DBusConnection* c) const {
    // A private connection must be closed by its owner before the last reference goes; libdbus
    // does not do it on unref.
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};

class ScopedError {
 public:
  ScopedError() { dbus_error_init(&error_); }
  ~ScopedError() { dbus_error_free(&error_); }
  ScopedError(const ScopedError&) = delete;
  ScopedError& operator=(const ScopedError&) = delete;
  DBusError* get() { return &error_; }
  bool is_set() const { return dbus_error_is_set(&error_); }

 private:
  DBusError error_;
};

// Each request is its own call on a private connection: the inhibitor lives as long as the file
// descriptor that the login manager hands back, not as long as the connection.
class LogindInhibitor final : public PowerRequests {
 public:
  explicit LogindInhibitor(LogindOptions options) : options_(std::move(options)) {}

  std::expected<std::uintptr_t, PowerRequestFailure> acquire() override {
    ScopedError error;
    std::unique_ptr<DBusConnection, ConnectionCloser> bus(
        dbus_connection_open_private(options_.bus_address.c_str(), error.get()));
    if (!bus) return std::unexpected(PowerRequestFailure::create);
    // With this on, libdbus would end the whole process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);
    if (!dbus_bus_register(bus.get(), error.get()))
      return std::unexpected(PowerRequestFailure::create);

    std::unique_ptr<DBusMessage, MessageUnref> call(
        dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "Inhibit"));
    if (!call) return std::unexpected(PowerRequestFailure::create);
    const char* what = "sleep";
    const char* who = options_.who.c_str();
    const char* why = options_.why.c_str();
    const char* mode = "block";
    if (!dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                                  DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode,
                                  DBUS_TYPE_INVALID))
      return std::unexpected(PowerRequestFailure::create);

    std::unique_ptr<DBusMessage, MessageUnref> reply(dbus_connection_send_with_reply_and_block(
        bus.get(), call.get(), static_cast<int>(options_.call_timeout.count()), error.get()));
    // Failures up to here count as create; from the sent call on, a refusal, a timeout or an
    // unusable reply counts as set.
    if (!reply) return std::unexpected(PowerRequestFailure::set);
    int fd = -1;
    // libdbus hands out a duplicate of the descriptor, so it stays open after the reply is freed
    // and belongs to the caller.
    if (!dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_UNIX_FD, &fd,
                               DBUS_TYPE_INVALID) ||
        fd < 0)
      return std::unexpected(PowerRequestFailure::set);
    return static_cast<std::uintptr_t>(fd);
  }

  // Takes a handle from acquire() once only: after the close, the same number may belong to
  // another open file.
  bool release(std::uintptr_t handle) override { return ::close(static_cast<int>(handle)) == 0; }

 private:
  LogindOptions options_;
};

}  // namespace

std::string system_bus_address() {
  // A variable that is set but empty counts as unset.
  if (auto address = get_env("DBUS_SYSTEM_BUS_ADDRESS"); address && !address->empty())
    return *address;
  return "unix:path=/run/dbus/system_bus_socket";
}

std::unique_ptr<PowerRequests> logind_power_requests(LogindOptions options) {
  return std::make_unique<LogindInhibitor>(std::move(options));
}

}  // namespace quarvel::platform::posix

namespace quarvel::platform {

PowerRequests& native_power_requests() {
  // Built on the first call, so the bus address is read from the environment once and later
  // changes have no effect. Nothing connects until acquire().
  static const std::unique_ptr<PowerRequests> requests = posix::logind_power_requests(
      {posix::system_bus_address(), "Quarvel", "Power Save Blocker", std::chrono::seconds(5)});
  return *requests;
}

}  // namespace quarvel::platform
