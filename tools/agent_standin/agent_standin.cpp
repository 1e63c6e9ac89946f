// The stand-in agent runtime. It does what the desktop application and pellisor rely on:
//  - serves GET /quarvel-agent/health and GET /quarvel-agent/exit on 127.0.0.1 at the port in
//    QUARVEL_WS_PORT, the health answer naming its own and its parent's process ids;
//  - writes connection.json under $QUARVEL_HOME/data/runtime/chrome;
//  - answers "runtime.get" (and echoes any other request) over a WebSocket on the same port;
//  - exits on the exit request and on the system's requests to end (SIGINT, SIGTERM, SIGHUP;
//    Ctrl-C, Ctrl-Break and the console's close on Windows). On Windows the gateway's forced
//    tree termination ends it without its say.
//
// Tests steer it with a file "standin-knobs.json" in its working folder (the gateway starts it
// in its own folder), a JSON object with any of:
//   healthy_after_ms, never_healthy      health answers 503 until then / always
//   report_pid, report_ppid              ids the health answer names instead of the real ones
//   omit_process                         the health answer has no "process"
//   ignore_exit                          the exit request and the requests to end are ignored
//   keep_port_ms                         on exit, keep the port (serving nothing) this long
//   spawn_child, child_pid_file          start a child of its own and write its id to the file
//   stdout_file, stderr_file             bytes copied to standard output / error at start
//   env_dump                             the environment written to this file as a JSON object
//   exit_after_ms, exit_code             end by itself after a while
//   pid_file                             its own id written to this file
//   version                              the version it reports (default "0.1.4-standin")
//   outlive_parent                       keep running when the parent ends (by default it
//                                        ends too, so a test that dies leaves nothing behind)
// and with the variable QUARVEL_STANDIN_OUTLIVE_PARENT=1 in its environment, which it inherits
// from a program that starts it: outlive_parent without a file, for tests that run the whole
// application and must see it end its agent itself.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "common/atomic_write.h"
#include "common/strict_json.h"
#include "platform/environment.h"
#include "platform/exit_signals.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/std_streams.h"
#include "platform/thread.h"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Knobs {
  Json raw = Json::object();

  template <class T>
  T get(const char* key, T fallback) const {
    auto it = raw.find(key);
    if (it == raw.end() || it->is_null()) return fallback;
    try {
      return it->get<T>();
    } catch (const std::exception&) {
      return fallback;
    }
  }
};

Knobs read_knobs() {
  Knobs knobs;
  std::ifstream in("standin-knobs.json");
  if (!in) return knobs;
  auto parsed = Json::parse(in, nullptr, false);
  if (parsed.is_object()) knobs.raw = std::move(parsed);
  return knobs;
}

struct Agent {
  Knobs knobs;
  std::uint16_t port = 0;
  Clock::time_point started = Clock::now();
  std::string version;
  fs::path descriptor;

  std::mutex mutex;
  std::condition_variable cv;
  bool exit_requested = false;
  bool exiting = false;  // set once it stops serving

  void request_exit() {
    if (knobs.get("ignore_exit", false)) return;
    std::lock_guard lock(mutex);
    exit_requested = true;
    cv.notify_all();
  }

  bool healthy() const {
    if (knobs.get("never_healthy", false)) return false;
    const auto after = std::chrono::milliseconds(knobs.get<long long>("healthy_after_ms", 0));
    return Clock::now() - started >= after;
  }

  Json health() const {
    Json body = {{"ok", true}, {"service", "quarvel-agent"}};
    if (!knobs.get("omit_process", false)) {
      body["process"] = {
          {"id", knobs.get<long long>("report_pid", quarvel::platform::current_process_id())},
          {"ppid", knobs.get<long long>("report_ppid", quarvel::platform::parent_process_id())}};
    }
    return body;
  }
};

void copy_file_to(const std::string& path, std::FILE* out) {
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fflush(out);
}

void write_text(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  (void)quarvel::common::write_file_atomically(path, text);
}

void serve_websocket(Agent& agent, tcp::socket socket,
                     const http::request<http::string_body>& request) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  beast::error_code ec;
  ws.accept(request, ec);
  if (ec) return;
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) return;
    auto message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (!message.is_object()) continue;
    Json id = message.contains("requestId") ? message["requestId"] : Json(nullptr);
    Json reply;
    if (message.value("type", std::string()) == "runtime.get") {
      reply = {{"type", "runtime.status"},
               {"requestId", id},
               {"payload", {{"build", {{"version", agent.version}}}}}};
    } else {
      reply = {{"type", "runtime.reply"}, {"requestId", id}, {"payload", {{"echo", message}}}};
    }
    ws.text(true);
    ws.write(net::buffer(reply.dump()), ec);
    if (ec) return;
  }
}

void serve_connection(Agent& agent, tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    if (websocket::is_upgrade(request)) {
      serve_websocket(agent, std::move(socket), request);
      return;
    }
    http::response<http::string_body> response;
    response.version(request.version());
    response.set(http::field::content_type, "application/json");
    bool exit_after = false;
    const std::string target(request.target());
    if (target == "/quarvel-agent/health") {
      if (agent.healthy()) {
        response.result(http::status::ok);
        response.body() = agent.health().dump();
      } else {
        response.result(http::status::service_unavailable);
        response.body() = R"({"ok":false})";
      }
    } else if (target == "/quarvel-agent/exit") {
      response.result(http::status::ok);
      response.body() = R"({"ok":true})";
      exit_after = true;
    } else {
      response.result(http::status::not_found);
      response.body() = R"({"error":"not found"})";
    }
    response.keep_alive(request.keep_alive() && !exit_after);
    response.prepare_payload();
    http::write(socket, response, ec);
    if (exit_after) {
      std::cout << "exit requested over HTTP" << std::endl;
      agent.request_exit();
    }
    if (ec || !response.keep_alive()) return;
  }
}

// Ends this process once its parent has gone. A POSIX system gives an orphan another parent;
// Windows keeps the id of the parent that ended, so there the parent is known gone when its id
// no longer names a process running the same executable.
void follow_parent() {
  const auto parent = quarvel::platform::parent_process_id();
  const auto parent_exe = quarvel::platform::process_executable(parent);
  quarvel::platform::start_detached_thread("parent-watch", [parent, parent_exe] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (quarvel::platform::parent_process_id() != parent ||
          quarvel::platform::process_executable(parent) != parent_exe)
        std::_Exit(0);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") {
    // The stand-in's own child: it lives until something ends it, or its parent goes.
    if (argc < 3 || std::string(argv[2]) != "--outlive-parent") follow_parent();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  // The bytes it is told to write reach its parent as they are, line ends included.
  quarvel::platform::use_binary_standard_streams();
  Agent agent;
  agent.knobs = read_knobs();
  const bool outlive_by_env = quarvel::platform::get_env("QUARVEL_STANDIN_OUTLIVE_PARENT") == "1";
  if (!agent.knobs.get("outlive_parent", outlive_by_env)) follow_parent();
  agent.version = agent.knobs.get<std::string>("version", "0.1.4-standin");
  // The port is the gateway's choice; without it there is no port to serve on.
  auto port = quarvel::platform::get_env("QUARVEL_WS_PORT");
  if (!port) {
    std::cerr << "quarvel-agent: QUARVEL_WS_PORT is not set" << std::endl;
    return 2;
  }
  try {
    agent.port = static_cast<std::uint16_t>(std::stoul(*port));
  } catch (const std::exception&) {
    std::cerr << "quarvel-agent: QUARVEL_WS_PORT is not a port number" << std::endl;
    return 2;
  }

  if (auto dump = agent.knobs.get<std::string>("env_dump", ""); !dump.empty()) {
    Json env = Json::object();
    for (const auto& [k, v] : quarvel::platform::environment_snapshot()) env[k] = v;
    write_text(dump, quarvel::common::json_text(env));
  }
  write_text(agent.knobs.get<std::string>("pid_file", ""),
             std::to_string(quarvel::platform::current_process_id()));
  copy_file_to(agent.knobs.get<std::string>("stdout_file", ""), stdout);
  copy_file_to(agent.knobs.get<std::string>("stderr_file", ""), stderr);

  net::io_context ioc;
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), agent.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "quarvel-agent: cannot listen on 127.0.0.1:" << agent.port << ": " << ec.message()
              << std::endl;
    return 1;
  }

  std::optional<quarvel::platform::ChildProcess> child;
  if (agent.knobs.get("spawn_child", false)) {
    quarvel::platform::ProcessSpec spec;
    spec.program = quarvel::platform::process_executable(quarvel::platform::current_process_id())
                       .value_or(fs::absolute(argv[0]));
    spec.args = {"--child"};
    if (agent.knobs.get("outlive_parent", false)) spec.args.push_back("--outlive-parent");
    spec.environment = quarvel::platform::environment_snapshot();
    spec.pipe_output = false;
    spec.own_process_group = false;
    if (auto started = quarvel::platform::ChildProcess::spawn(spec)) {
      write_text(agent.knobs.get<std::string>("child_pid_file", ""),
                 std::to_string(started->id().value_or(0)));
      child = std::move(*started);
    }
  }

  if (auto home = quarvel::platform::get_env("QUARVEL_HOME"); home && !home->empty()) {
    agent.descriptor = quarvel::platform::path_from_utf8(*home) / "data" / "runtime" / "chrome" /
                       "connection.json";
    std::error_code dir_error;
    fs::create_directories(agent.descriptor.parent_path(), dir_error);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const Json descriptor = {{"protocolVersion", 1},
                             {"pid", quarvel::platform::current_process_id()},
                             {"runtimeVersion", agent.version},
                             {"wsUrl", "ws://127.0.0.1:" + std::to_string(agent.port)},
                             {"updatedAt", now}};
    write_text(quarvel::platform::utf8_from_path(agent.descriptor), descriptor.dump());
  }

  // Kept until the process ends, which it does with _Exit.
  const quarvel::platform::ExitSignalWatcher requests([&agent] { agent.request_exit(); });

  quarvel::platform::start_detached_thread("accept", [&] {
    for (;;) {
      beast::error_code accept_error;
      tcp::socket socket(ioc);
      acceptor.accept(socket, accept_error);
      if (accept_error) continue;
      {
        std::lock_guard lock(agent.mutex);
        if (agent.exiting) continue;  // closes the connection unanswered
      }
      quarvel::platform::start_detached_thread(
          "connection",
          [&agent, s = std::move(socket)]() mutable { serve_connection(agent, std::move(s)); });
    }
  });

  std::cout << "quarvel-agent stand-in listening on 127.0.0.1:" << agent.port << std::endl;

  const auto exit_after = agent.knobs.get<long long>("exit_after_ms", -1);
  std::unique_lock lock(agent.mutex);
  if (exit_after >= 0) {
    agent.cv.wait_for(lock, std::chrono::milliseconds(exit_after),
                      [&] { return agent.exit_requested; });
    if (!agent.exit_requested) {
      std::cout << "exiting by itself" << std::endl;
      std::_Exit(agent.knobs.get("exit_code", 0));
    }
  } else {
    agent.cv.wait(lock, [&] { return agent.exit_requested; });
  }
  agent.exiting = true;
  lock.unlock();
  const auto keep = agent.knobs.get<long long>("keep_port_ms", 0);
  if (keep > 0) std::this_thread::sleep_for(std::chrono::milliseconds(keep));
  if (!agent.descriptor.empty()) {
    std::error_code remove_error;
    fs::remove(agent.descriptor, remove_error);
  }
  std::cout << "quarvel-agent stand-in exiting" << std::endl;
  std::fflush(nullptr);
  std::_Exit(0);
}
