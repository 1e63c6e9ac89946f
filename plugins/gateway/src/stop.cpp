#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/process.h"
#include "plugins/gateway/src/health.h"
#include "plugins/gateway/src/log_lines.h"
#include "plugins/gateway/src/manager.h"
#include "plugins/gateway/src/process.h"

namespace quarvel::gateway {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void stop_locked(GatewayManager& manager) {
  const std::uint16_t port = manager.read_port();
  GW_INFO(kManagerTarget, "Stopping agent: port={}, tracked_pid={}", port,
          opt(current_agent_pid(manager)));
  if (!current_agent_pid(manager)) {
    if (auto health = probe_health(port, manager.timings.health_timeout)) {
      std::optional<std::uint32_t> adopted;
      if (auto pid = health->named_pid()) {
        adopt_pid(manager, *pid, "stop-health");
        adopted = pid;
      }
      GW_INFO(kManagerTarget,
              "Found a healthy agent during stop; adopting it before cleanup: port={}, "
              "adopted_pid={}",
              port, opt(adopted));
    }
  }
  GW_INFO(kManagerTarget, "Requesting agent HTTP exit: port={}, tracked_pid={}", port,
          opt(current_agent_pid(manager)));
  send_exit_request(port, manager.timings.exit_request_timeout);

  if (auto pid = current_agent_pid(manager)) {
    GW_INFO(kProcessTarget, "Sending termination signal to tracked agent process: stage={}, pid={}",
            "stop", *pid);
    terminate_process_tree(manager, *pid, "stop", false);
  } else {
    GW_INFO(kProcessTarget, "Signal stop skipped because no PID is tracked");
  }

  if (manager.exiting()) {
    GW_INFO(kManagerTarget,
            "Keeping tracked agent PID for final app-exit cleanup: port={}, tracked_pid={}", port,
            opt(current_agent_pid(manager)));
  } else {
    release_managed_child(manager, "stop");
  }
  manager.write_started_at(std::nullopt);
  manager.write_error(std::nullopt);
  set_status(manager, GatewayStatus::stopped);
  GW_INFO(kManagerTarget, "Agent stopped: port={}", port);
}

void final_cleanup(GatewayManager& manager) {
  namespace net = boost::asio;
  using tcp = net::ip::tcp;
  // The port comes from its lock-free copy: a writer holding the lock at exit must not send
  // the request to some other program's port.
  const std::uint16_t port = manager.port_copy.load();
  GW_INFO(kManagerTarget, "Final cleanup resolved gateway port from state: port={}", port);
  if (held_by_other_user(port, std::nullopt)) {
    GW_WARN(kManagerTarget,
            "Synchronous HTTP exit request skipped: the port is held by another user's process: "
            "port={}",
            port);
    final_process_cleanup(manager);
    return;
  }
  const auto& t = manager.timings;
  const auto started = Clock::now();
  GW_INFO(kManagerTarget,
          "Sending synchronous HTTP exit request during final cleanup: port={}, "
          "connect_timeout_ms={}, write_timeout_ms={}, response_wait_ms={}",
          port, t.final_connect_timeout.count(), t.final_write_timeout.count(),
          t.final_read_timeout.count());

  // One exchange driven step by step, each step bounded by running the context for its
  // time-out; an unfinished step is cancelled and reported.
  net::io_context ioc;
  tcp::socket socket(ioc);
  auto run_step = [&](std::chrono::milliseconds limit, bool& done) {
    ioc.restart();
    ioc.run_for(limit);
    if (!done) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
      ioc.restart();
      ioc.run();  // lets the cancelled operation finish
    }
  };

  boost::system::error_code error;
  socket.open(tcp::v4(), error);
  if (!error) platform::keep_from_children(static_cast<std::uintptr_t>(socket.native_handle()));
  bool connected = false;
  if (!error) {
    socket.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port),
                         [&](const boost::system::error_code& ec) {
                           error = ec;
                           connected = true;
                         });
    run_step(t.final_connect_timeout, connected);
  }
  if (!connected && !error) error = net::error::timed_out;
  if (error == net::error::operation_aborted) error = net::error::timed_out;
  if (error) {
    GW_INFO(kManagerTarget,
            "Synchronous HTTP exit connection failed during final cleanup: port={}, elapsed_ms={}, "
            "error={}",
            port, elapsed_ms(started), error.message());
    final_process_cleanup(manager);
    return;
  }

  const std::string request =
      "GET /quarvel-agent/exit HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nConnection: close\r\n\r\n";
  bool written = false;
  std::size_t sent = 0;
  net::async_write(socket, net::buffer(request),
                   [&](const boost::system::error_code& ec, std::size_t n) {
                     error = ec;
                     sent = n;
                     written = true;
                   });
  run_step(t.final_write_timeout, written);
  if (!error && sent < request.size()) error = net::error::broken_pipe;
  if (error) {
    const std::string why = (error == net::error::operation_aborted || sent == 0)
                                ? std::string("failed to write whole buffer")
                                : error.message();
    GW_INFO(kManagerTarget,
            "Synchronous HTTP exit write failed during final cleanup; agent may already be "
            "exiting: port={}, elapsed_ms={}, error={}",
            port, elapsed_ms(started), why);
    boost::system::error_code ignored;
    socket.close(ignored);
    final_process_cleanup(manager);
    return;
  }

  char byte = 0;
  bool read_done = false;
  std::size_t got = 0;
  error = {};
  socket.async_read_some(net::buffer(&byte, 1),
                         [&](const boost::system::error_code& ec, std::size_t n) {
                           error = ec;
                           got = n;
                           read_done = true;
                         });
  run_step(t.final_read_timeout, read_done);
  std::string label;
  if (got > 0) {
    label = "response-bytes=" + std::to_string(got);
  } else if (error == net::error::eof || error == net::error::connection_reset ||
             error == net::error::shut_down || (!error && read_done)) {
    label = "connection-closed";
  } else if (error == net::error::operation_aborted || error == net::error::would_block ||
             error == net::error::timed_out || !read_done) {
    label = "response-wait-timeout";
  } else {
    label = "read-error=" + error.message();
  }
  GW_INFO(kManagerTarget,
          "Sent synchronous HTTP exit request during final cleanup: port={}, wait_ms={}, "
          "result={}, elapsed_ms={}",
          port, t.final_read_timeout.count(), label, elapsed_ms(started));
  boost::system::error_code ignored;
  socket.close(ignored);
  final_process_cleanup(manager);
}

void final_process_cleanup(GatewayManager& manager) {
  const std::uint32_t tracked = manager.tracked_pid.load();
  std::optional<std::uint32_t> child_pid;
  bool acquired = false;
  {
    std::unique_lock lock(manager.child_mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      acquired = true;
      if (manager.child) child_pid = manager.child->id();
    } else {
      GW_WARN(kProcessTarget,
              "Could not lock managed child during final cleanup; using tracked PID");
    }
  }
  const std::uint32_t selected = child_pid.value_or(tracked);
  GW_INFO(kProcessTarget,
          "Final process cleanup target resolved: child_lock_acquired={}, child_pid={}, "
          "tracked_pid={}, selected_pid={}",
          yes_no(acquired), opt(child_pid), tracked, selected);
  if (selected == 0) {
    GW_INFO(kProcessTarget, "No tracked agent process needs final synchronous cleanup");
    return;
  }
  GW_INFO(kProcessTarget,
          "Sending final synchronous termination signal; no wait will be performed: pid={}",
          selected);
  terminate_process_tree(manager, selected, "final-cleanup", true);
}

}  // namespace quarvel::gateway
