#pragma once

// The agent's loopback port: the bind test, the search for a free port, the port choice of a
// start, and the health probe and exit request over HTTP.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/gateway/src/manager.h"

namespace quarvel::gateway {

struct AgentHealthProcess {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> ppid;
};

struct AgentHealth {
  bool ok = false;
  std::optional<std::string> service;
  std::optional<AgentHealthProcess> process;

  // The process the answer names: present with an id other than 0.
  std::optional<std::uint32_t> named_pid() const;
  std::optional<std::uint32_t> named_ppid() const;
};

// Reads the health answer: an object, or an array of ok, service and process (a process may be
// an array of id and ppid). Repeated members, missing required ones, wrong types and numbers
// outside 0..4294967295 make it unreadable; the error names the fault.
[[nodiscard]] std::expected<AgentHealth, std::string> parse_agent_health(std::string_view body);

bool is_port_free(std::uint16_t port);
std::optional<std::uint16_t> find_free_port_near(std::uint16_t port);

// The port a start uses: the current one when a healthy agent holds it or it is free, else
// the first free one of the next hundred (stored in the manager).
[[nodiscard]] std::expected<std::uint16_t, GatewayError> resolve_startup_port(
    GatewayManager& manager);

// Whether the port is another user's: its listener, or the process a health answer names,
// belongs to another user of this machine. Such an agent is never adopted, signalled or asked
// to exit; a start treats its port as taken by a stranger.
bool held_by_other_user(std::uint16_t port, const std::optional<AgentHealth>& health);

// The answer of a healthy agent on the port, or nothing.
std::optional<AgentHealth> probe_health(std::uint16_t port, std::chrono::milliseconds timeout);

// GET /quarvel-agent/exit with the stop's time-outs; only logs what happened.
void send_exit_request(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace quarvel::gateway
