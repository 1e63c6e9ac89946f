#pragma once

// The gateway under test: a headless application, a manager of its own on a free loopback
// port, folders in a fresh temporary tree, and the stand-in agent copied into that tree's
// resources. Every wait is shrunk so a start takes milliseconds. The tests live in this
// namespace too, so they see the fixture's helpers and the gateway's own names alike.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"
#include "common/testing/unused_port.h"
#include "log/log.h"
#include "log/testing/captured_log.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/testing/process_control.h"
#include "plugins/gateway/src/log_lines.h"
#include "plugins/gateway/src/manager.h"
#include "plugins/gateway/src/process.h"
#include "shell/backends/headless/headless.h"

namespace quarvel::gateway::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using CapturedLog = log::testing::CapturedLog;

// The shared poll with more patience by default: these waits span the start and the end of
// real processes on a loaded machine.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  return common::testing::eventually(done, limit);
}

using common::testing::unused_port;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The test's own look at a process, apart from the gateway's (see process_control.h).
inline bool running(std::uint32_t pid) {
  return platform::testing::is_running(pid);
}

// A program's file name as the system gives it: "quarvel-agent", or "quarvel-agent.exe".
inline std::string exe(std::string_view name) {
  return std::string(name) + std::string(platform::executable_suffix());
}

// Ends a process the test knows of and its tree. Each process is also ended on its own: Wine
// refuses the tree termination (see the README).
inline void end_process_tree(std::uint32_t pid) {
  (void)platform::terminate_process_tree(pid, true);
  (void)platform::testing::kill_process(pid);
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = CapturedLog::global();
    ASSERT_NE(capture_, nullptr) << "the logger is already installed";
    capture_->clear();
    fs::create_directories(resources() / "agent");
    fs::copy_file(QUARVEL_AGENT_STANDIN, agent_path());
    shell::Builder builder;
    builder.backend(shell::headless::create()).handle_signals(false);
    auto built = builder.build(std::make_shared<shell::StandInContext>());
    ASSERT_TRUE(built.has_value()) << built.error();
    app_.emplace(std::move(*built));
    driver_.emplace(*app_);
    app_->handle().listen("gateway:status-changed", [this](const shell::Event& event) {
      std::lock_guard lock(events_mutex_);
      statuses_.push_back(event.payload.at("status").get<std::string>());
    });
  }

  void TearDown() override {
    // Nothing a test started may outlive it.
    if (manager_) {
      if (auto pid = manager_->tracked_pid.load(); pid != 0) end_process_tree(pid);
      std::lock_guard lock(manager_->child_mutex);
      if (manager_->child) {
        if (auto id = manager_->child->id()) end_process_tree(*id);
      }
    }
    for (auto& child : outside_)
      if (auto id = child.id()) end_process_tree(*id);
  }

  fs::path resources() const { return root_ / "app" / "resources"; }
  fs::path agent_path() const { return resources() / "agent" / exe("quarvel-agent"); }
  void knobs(const nlohmann::json& value) const {
    write_file(resources() / "agent" / "standin-knobs.json", value.dump());
  }

  GatewayOptions options() {
    GatewayOptions o;
    o.port = port_;
    o.folders.profile_dir = root_ / "home";
    o.folders.resource_dir = root_ / "app";
    o.folders.app_data_dir = root_ / "data";
    auto& t = o.timings;
    t.health_timeout = 1000ms;
    t.health_interval = 50ms;  // 80 attempts: four seconds for a loaded machine
    t.port_probe_interval = 5ms;
    t.port_release_timeout = 3000ms;
    t.port_release_poll = 10ms;
    t.exit_request_timeout = 1000ms;
    return o;
  }

  GatewayManager& make_manager(std::optional<GatewayOptions> o = std::nullopt) {
    manager_ = std::make_shared<GatewayManager>(app_->handle(), o ? *o : options(),
                                                std::make_shared<ExitFlag>());
    app_->handle().manage(manager_);
    return *manager_;
  }

  // Starts the manager's agent and answers the environment it was given, as the stand-in
  // wrote it down.
  nlohmann::json agent_environment(GatewayManager& manager) {
    const fs::path dump = root_ / "env.json";
    knobs({{"env_dump", dump.string()}});
    if (auto started = start(manager); !started)
      throw std::runtime_error(started.error().to_string());
    if (!eventually([&] { return fs::exists(dump); }))
      throw std::runtime_error("the agent wrote down no environment");
    return nlohmann::json::parse(read_file(dump));
  }

  // A manager whose agent runs but never answers healthy: its start gave up after two probes.
  GatewayManager& start_unhealthy_agent() {
    knobs({{"never_healthy", true}});
    auto o = options();
    o.timings.health_attempts = 2;
    auto& manager = make_manager(o);
    EXPECT_FALSE(start(manager).has_value());
    return manager;
  }

  std::vector<std::string> statuses() {
    std::lock_guard lock(events_mutex_);
    return statuses_;
  }

  // A stand-in agent started by the test itself (its parent is this process), on `port`.
  platform::ChildProcess& start_outside_agent(std::uint16_t port, const fs::path& folder) {
    platform::ProcessSpec spec;
    spec.program = folder / exe("quarvel-agent");
    spec.working_dir = folder;
    spec.environment = {{"QUARVEL_WS_PORT", std::to_string(port)}};
    spec.pipe_output = false;
    auto child = platform::ChildProcess::spawn(spec);
    if (!child) throw std::runtime_error(child.error().message());
    outside_.push_back(std::move(*child));
    return outside_.back();
  }

  // A program of this user that is not the agent and runs until it is ended: the stand-in's
  // own child mode, from a copy under another name outside the resources.
  platform::ChildProcess& start_bystander() {
    const fs::path program = root_ / "bystander" / exe("bystander");
    if (!fs::exists(program)) {
      fs::create_directories(program.parent_path());
      fs::copy_file(QUARVEL_AGENT_STANDIN, program);
    }
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = {"--child"};
    spec.environment = platform::environment_snapshot();
    spec.pipe_output = false;
    auto child = platform::ChildProcess::spawn(spec);
    if (!child) throw std::runtime_error(child.error().message());
    outside_.push_back(std::move(*child));
    return outside_.back();
  }

  common::testing::TempDir temp_{"gateway-test"};
  const fs::path root_ = temp_.path();
  const std::uint16_t port_ = unused_port();
  std::shared_ptr<CapturedLog> capture_;
  std::optional<shell::App> app_;
  std::optional<shell::headless::Driver> driver_;
  std::shared_ptr<GatewayManager> manager_;
  std::mutex events_mutex_;
  std::vector<std::string> statuses_;
  std::vector<platform::ChildProcess> outside_;
};

}  // namespace quarvel::gateway::testing

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace quarvel::gateway::testing {

// A loopback TCP server whose every connection goes to `serve` on the server's thread, one
// after the other.
class TcpStub {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Serve = std::function<void(Socket&)>;

  explicit TcpStub(Serve serve) : serve_(std::move(serve)), acceptor_(ioc_) {
    namespace net = boost::asio;
    const net::ip::tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_next();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TcpStub() {
    stopping_ = true;
    // The listener is closed on the server's own thread: the accept under way ends with an
    // error, and with it the server's loop.
    boost::asio::post(ioc_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  int served() const { return served_; }

  // Reads one request head; answers nothing.
  static std::string read_head(Socket& socket) {
    boost::asio::streambuf buffer;
    boost::system::error_code ec;
    boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
    return {boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data())};
  }

  // An HTTP answer with this status line and JSON body.
  static Serve http(const std::string& status_line, const std::string& body) {
    return [status_line, body](Socket& socket) {
      read_head(socket);
      const std::string answer = "HTTP/1.1 " + status_line +
                                 "\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body;
      boost::system::error_code ec;
      boost::asio::write(socket, boost::asio::buffer(answer), ec);
    };
  }

 private:
  void accept_next() {
    acceptor_.async_accept([this](boost::system::error_code ec, Socket socket) {
      if (stopping_ || ec) return;
      serve_(socket);
      ++served_;
      accept_next();
    });
  }

  Serve serve_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

}  // namespace quarvel::gateway::testing
