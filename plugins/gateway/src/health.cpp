/*
 * Talks to whatever listens on the agent's loopback port and chooses the port for a start.
 * Requests are blocking curl calls; a health answer counts only if it has a 2xx status, parses
 * strictly and says ok=true, and any other outcome is logged and becomes an empty optional. The
 * port choice combines an ownership check, repeated health probes and a bind test, and stores a
 * replacement port in the manager. The ownership check also comes before an exit request.
 */
#include "plugins/gateway/src/health.h"

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <thread>

#include "common/curl_sockets.h"
#include "common/http_status.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "platform/process.h"
#include "plugins/gateway/src/log_lines.h"

namespace quarvel::gateway {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t kLoggedBodyLimit = 1024;

// Accepts whole numbers that fit 32 bits: 4294967295 passes, 4294967296 fails the range test, and
// a negative number such as -1 gets the same range message from the second branch. Fractions and
// strings end in the type error.
[[nodiscard]] std::expected<std::uint32_t, std::string> read_u32(const json& value,
                                                                 const char* what) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > 0xFFFFFFFFull)
      return std::unexpected(std::string(what) +
                             ": number out of range for u32: " + std::to_string(v));
    return static_cast<std::uint32_t>(v);
  }
  if (value.is_number_integer())
    return std::unexpected(std::string(what) + ": number out of range for u32: " + value.dump());
  return std::unexpected(std::string(what) + ": invalid type " + value.type_name() +
                         ", expected u32");
}

// The two layers of the result differ: an error means the value is unreadable, while a success
// holding an empty optional means that no process was named, as for null.
[[nodiscard]] std::expected<std::optional<AgentHealthProcess>, std::string> read_process(
    const json& value) {
  if (value.is_null()) return std::optional<AgentHealthProcess>{};
  AgentHealthProcess process;
  // Both accepted forms are reduced to these two pointers into value, so the checks below are
  // written once. [42] gives an id alone, [42, 7] an id and a ppid, and [] is refused for its
  // size.
  const json* id = nullptr;
  const json* ppid = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("id"); it != value.end()) id = &*it;
    if (auto it = value.find("ppid"); it != value.end()) ppid = &*it;
  } else if (value.is_array()) {
    if (value.size() < 1 || value.size() > 2)
      return std::unexpected("process: expected an array of 1 or 2 elements, got " +
                             std::to_string(value.size()));
    id = &value[0];
    if (value.size() == 2) ppid = &value[1];
  } else {
    return std::unexpected(std::string("process: invalid type ") + value.type_name() +
                           ", expected an object");
  }
  if (id == nullptr) return std::unexpected(std::string("process: missing field `id`"));
  auto parsed_id = read_u32(*id, "process.id");
  if (!parsed_id) return std::unexpected(parsed_id.error());
  process.id = *parsed_id;
  // A missing ppid and a null one mean the same. The id has no such leniency: null there fails in
  // read_u32 as a wrong type.
  if (ppid != nullptr && !ppid->is_null()) {
    auto parsed_ppid = read_u32(*ppid, "process.ppid");
    if (!parsed_ppid) return std::unexpected(parsed_ppid.error());
    process.ppid = *parsed_ppid;
  }
  return process;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// curl treats a return value other than the number of bytes offered as a failed write and aborts
// the transfer, so the full count is returned even when a null sink means the body is thrown away.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* sink) {
  if (sink != nullptr) static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// One GET on 127.0.0.1 with its own connection: no proxy of any kind, http only.
[[nodiscard]] std::expected<HttpAnswer, std::string> http_get(std::uint16_t port,
                                                              std::string_view path,
                                                              std::chrono::milliseconds timeout,
                                                              bool keep_body) {
  common::init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("failed to create the HTTP client"));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  HttpAnswer answer;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps libcurl from using signals for its time-outs, which is required when transfers run on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // This limit covers the whole transfer, connecting included, so the two time-outs do not add up.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // A redirect is returned with its own 3xx status, which probe_health then refuses as not
  // successful.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  common::keep_curl_sockets_from_children(h);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, keep_body ? &answer.body : nullptr);
  const CURLcode rc = curl_easy_perform(h);
  // This only tells whether the transfer worked. A 404 or 500 is still CURLE_OK, so callers have
  // to look at the status themselves.
  if (rc != CURLE_OK) {
    // curl does not fill the error buffer for every failure; the general text for the code stands
    // in when it is empty.
    std::string why = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return std::unexpected(why);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace

std::optional<std::uint32_t> AgentHealth::named_pid() const {
  if (process && process->id != 0) return process->id;
  return std::nullopt;
}

// Does not depend on the id: an answer with id 0 still yields its ppid here although named_pid()
// gives nothing, and a ppid of 0 is passed on as it is.
std::optional<std::uint32_t> AgentHealth::named_ppid() const {
  if (process) return process->ppid;
  return std::nullopt;
}

// An answer with ok=false is still a successful parse; turning it down is left to probe_health. As
// in read_process, both forms are first reduced to pointers, here into the parsed value, which has
// to outlive them.
std::expected<AgentHealth, std::string> parse_agent_health(std::string_view body) {
  auto parsed = common::read_json(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json& value = *parsed;
  const json* ok = nullptr;
  const json* service = nullptr;
  const json* process = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("ok"); it != value.end()) ok = &*it;
    if (auto it = value.find("service"); it != value.end()) service = &*it;
    if (auto it = value.find("process"); it != value.end()) process = &*it;
  } else if (value.is_array()) {
    // The array form has no optional positions, so absent members must be written as null: [true,
    // null, null] is accepted, [true] is not.
    if (value.size() != 3)
      return std::unexpected("expected an array of 3 elements, got " +
                             std::to_string(value.size()));
    ok = &value[0];
    service = &value[1];
    process = &value[2];
  } else {
    return std::unexpected(std::string("invalid type ") + value.type_name() +
                           ", expected an object");
  }
  if (ok == nullptr) return std::unexpected(std::string("missing field `ok`"));
  if (!ok->is_boolean())
    return std::unexpected(std::string("ok: invalid type ") + ok->type_name() +
                           ", expected a boolean");
  AgentHealth health;
  health.ok = ok->get<bool>();
  if (service != nullptr && !service->is_null()) {
    if (!service->is_string())
      return std::unexpected(std::string("service: invalid type ") + service->type_name() +
                             ", expected a string");
    health.service = service->get<std::string>();
  }
  if (process != nullptr) {
    auto parsed_process = read_process(*process);
    if (!parsed_process) return std::unexpected(parsed_process.error());
    health.process = *parsed_process;
  }
  return health;
}

// Tries the steps a server would take, and the first error skips the rest. The acceptor closes on
// return, so the answer describes only that moment and reserves nothing.
bool is_port_free(std::uint16_t port) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  const net::ip::tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  // A child process started during the test could otherwise inherit the socket and keep the port
  // occupied after the acceptor is closed.
  if (!ec) platform::keep_from_children(static_cast<std::uintptr_t>(acceptor.native_handle()));
  // The same address reuse the agent's own listener asks for, so a port that only lingers in
  // TIME_WAIT counts as free, as it is for the agent.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  return !ec;
}

// Begins at port + 1 and never tests the given port itself. The sum is kept in an unsigned int so
// that it cannot wrap at 16 bits: from 65530 the candidates are 65531 to 65535, then 65536 ends
// the search with nothing.
std::optional<std::uint16_t> find_free_port_near(std::uint16_t port) {
  for (unsigned i = 1; i <= 100; ++i) {
    const unsigned candidate = port + i;
    if (candidate > 65535) break;
    if (is_port_free(static_cast<std::uint16_t>(candidate)))
      return static_cast<std::uint16_t>(candidate);
  }
  return std::nullopt;
}

// The listener is checked first. Passing no health answer limits the question to the listener,
// which is how callers ask it before sending any request.
bool held_by_other_user(std::uint16_t port, const std::optional<AgentHealth>& health) {
  if (platform::port_listener_is_own_user(port) == false) return true;
  if (!health) return false;
  const auto named = health->named_pid();
  return named && platform::process_is_own_user(*named) == false;
}

std::expected<std::uint16_t, GatewayError> resolve_startup_port(GatewayManager& manager) {
  const std::uint16_t current = manager.read_port();
  const auto& t = manager.timings;
  // Another user's agent answers as healthy as ours would, but is not ours to take over: its
  // port is as taken as a stranger's.
  bool other_user = held_by_other_user(current, std::nullopt);
  // The pause falls between probes, not after the last one: with port_probes at 3 there are at
  // most three probes and two pauses. A healthy agent that passes the ownership check ends the
  // search with the current port and no bind test.
  for (int attempt = 1; !other_user && attempt <= t.port_probes; ++attempt) {
    if (auto health = probe_health(current, t.health_timeout)) {
      // Asked again now that there is an answer, since the process it names can reveal another
      // user where the listener check alone did not.
      if (!held_by_other_user(current, health)) return current;
      other_user = true;
      break;
    }
    if (attempt < t.port_probes) std::this_thread::sleep_for(t.port_probe_interval);
  }
  // With another user on the port the bind test is skipped, so the current port cannot be chosen
  // even if binding would succeed.
  if (!other_user && is_port_free(current)) return current;
  if (auto next = find_free_port_near(current)) {
    if (other_user) {
      GW_WARN(kManagerTarget,
              "Gateway port is held by another user's process; switching startup port: "
              "previous_port={}, next_port={}",
              current, *next);
    } else {
      GW_WARN(kManagerTarget,
              "Gateway port is occupied by an unresponsive process; switching startup port: "
              "previous_port={}, next_port={}",
              current, *next);
    }
    // Stored before returning, so that a later read_port(), such as the one in restart(), gives
    // the port actually chosen. If the search finds nothing, the stored port stays unchanged.
    manager.write_port(*next);
    return *next;
  }
  return std::unexpected(
      GatewayError::agent("No available loopback port found near " + std::to_string(current)));
}

std::optional<AgentHealth> probe_health(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto started = Clock::now();
  auto answer = http_get(port, "/quarvel-agent/health", timeout, true);
  if (!answer) {
    GW_DEBUG(kManagerTarget, "Agent health request failed: port={}, elapsed_ms={}, error={}", port,
             elapsed_ms(started), answer.error());
    return std::nullopt;
  }
  if (answer->status < 200 || answer->status > 299) {
    GW_DEBUG(kManagerTarget,
             "Agent health endpoint returned non-success status: port={}, status={}, "
             "elapsed_ms={}",
             port, common::status_text(answer->status), elapsed_ms(started));
    return std::nullopt;
  }
  // Read as UTF-8 whatever the answer declares; what is not UTF-8 is replaced.
  const std::string body = common::utf8_lossy(answer->body);
  auto health = parse_agent_health(body);
  if (!health) {
    // The cut is made by bytes and can split a character: a three-byte one starting at offset 1023
    // keeps only its first byte. The shortened piece therefore goes through utf8_lossy again
    // before it is logged.
    std::string shown = body.size() > kLoggedBodyLimit
                            ? common::utf8_lossy(std::string_view(body).substr(0, kLoggedBodyLimit))
                            : body;
    GW_WARN(kManagerTarget,
            "Failed to parse agent health response: port={}, elapsed_ms={}, error={}, body={}",
            port, elapsed_ms(started), health.error(), shown);
    return std::nullopt;
  }
  if (!health->ok) {
    GW_INFO(kManagerTarget, "Agent health endpoint responded but reported ok=false: port={}", port);
    return std::nullopt;
  }
  GW_DEBUG(kManagerTarget,
           "Agent health endpoint is healthy: port={}, service={}, pid={}, ppid={}, elapsed_ms={}",
           port, opt(health->service), opt(health->named_pid()), opt(health->named_ppid()),
           elapsed_ms(started));
  return *health;
}

// Blocks the calling thread until there is an answer or the time-out passes. Nothing is returned,
// so a caller that needs to know whether the agent has gone must find out some other way.
void send_exit_request(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto started = Clock::now();
  if (held_by_other_user(port, std::nullopt)) {
    GW_WARN(kManagerTarget,
            "HTTP exit request skipped: the port is held by another user's process: port={}", port);
    return;
  }
  GW_INFO(kManagerTarget, "Sending async HTTP exit request to agent: port={}, timeout_ms={}", port,
          timeout.count());
  // The body is discarded and the status is only logged: even a 500 is recorded as a request that
  // was sent.
  auto answer = http_get(port, "/quarvel-agent/exit", timeout, false);
  if (answer) {
    GW_INFO(kManagerTarget, "Sent HTTP exit request to agent: port={}, status={}, elapsed_ms={}",
            port, common::status_text(answer->status), elapsed_ms(started));
  } else {
    GW_INFO(kManagerTarget,
            "HTTP exit request did not return normally; agent may already be exiting: port={}, "
            "elapsed_ms={}, error={}",
            port, elapsed_ms(started), answer.error());
  }
}

}  // namespace quarvel::gateway
