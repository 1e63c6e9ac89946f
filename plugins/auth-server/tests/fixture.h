#pragma once

// An application on the headless backend with the auth-server and store plugins, its data
// folder in a private temporary folder, a capture of the plugin's log records, and a small
// HTTP/1.1 client (Boost.Beast) for talking to the real server on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "log/log.h"
#include "platform/environment.h"
#include "platform/testing/user_folders.h"
#include "plugins/auth-server/src/auth_server.h"
#include "shell/paths.h"
#include "shell/plugins/store.h"
#include "shell/tests/fixture.h"

namespace quarvel::auth_server::testing {

using shell::Json;
using namespace std::chrono_literals;

// Records of the plugin's two modules, kept for the test to inspect.
class Captured : public log::Output {
 public:
  bool enabled(log::Level, std::string_view target) const override {
    return target.starts_with("auth_server");
  }
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
    if (record.message.starts_with("[AuthServer] Starting the local callback server")) ++started_;
    if (record.message == "[AuthServer] The local callback server has stopped") ++stopped_;
  }
  // Whether every server started in this process has ended, whatever was cleared since.
  bool all_stopped() const {
    std::lock_guard lock(mutex_);
    return started_ == stopped_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  // The messages written so far, each prefixed with its level ("INFO ", "WARN ", "ERROR ").
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      const char* level = r.level == log::Level::error  ? "ERROR "
                          : r.level == log::Level::warn ? "WARN "
                                                        : "INFO ";
      out.push_back(level + r.message);
    }
    return out;
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<log::Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  static Captured& global() {
    static std::shared_ptr<Captured> capture = [] {
      auto c = std::make_shared<Captured>();
      log::install({c});
      return c;
    }();
    return *capture;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<log::Record> records_;
  std::size_t started_ = 0;
  std::size_t stopped_ = 0;
};

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;  // set when the exchange failed
};

namespace detail {

// Sends what `send` writes on a fresh connection and reads one answer, all within `limit`.
template <class Send>
Reply exchange(std::uint16_t port, Send send, bool head, std::chrono::milliseconds limit) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  Reply reply;
  try {
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(limit);
    stream.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    send(stream);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    if (head) parser.skip(true);
    // Asynchronously, so that the stream's deadline applies.
    beast::error_code ec;
    http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
    ioc.run();
    if (ec) throw beast::system_error(ec);
    const auto& res = parser.get();
    reply.status = res.result_int();
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = std::string(f.value());
    }
    reply.body = res.body();
  } catch (const std::exception& e) {
    reply.error = e.what();
  }
  return reply;
}

}  // namespace detail

// One request on a fresh connection; the exchange fails when it takes longer than `limit`.
inline Reply request(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::map<std::string, std::string>& headers = {},
                     std::chrono::milliseconds limit = 10s) {
  namespace http = boost::beast::http;
  return detail::exchange(
      port,
      [&](boost::beast::tcp_stream& stream) {
        http::request<http::empty_body> req(http::string_to_verb(method), target, 11);
        req.method_string(method);
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        for (const auto& [k, v] : headers) req.set(k, v);
        http::write(stream, req);
      },
      method == "HEAD", limit);
}

// A request head written out by the test, byte for byte, and the one answer to it.
inline Reply raw_request(std::uint16_t port, const std::string& bytes) {
  return detail::exchange(
      port,
      [&](boost::beast::tcp_stream& stream) {
        boost::asio::write(stream, boost::asio::buffer(bytes));
      },
      false, 10s);
}

// A raw client connection, for clients that misbehave.
struct RawClient {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket{ioc};
  bool connected = false;

  explicit RawClient(std::uint16_t port) {
    boost::system::error_code ec;
    socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                   ec);
    connected = !ec;
  }
  void send(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(bytes), ec);
  }
  // Everything until the server closes the connection.
  std::string read_all() {
    std::string out;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(out), ec);
    return out;
  }
};

inline Reply get(std::uint16_t port, const std::string& target) {
  return request(port, "GET", target);
}

// The server's base address on `port`.
inline std::string url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// Whether a connection to `port` is refused: nothing listens there.
inline bool refused(std::uint16_t port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  return ec == boost::asio::error::connection_refused;
}

// The text between <title> and </title>.
inline std::string title_of(const std::string& html) {
  auto a = html.find("<title>");
  auto b = html.find("</title>");
  if (a == std::string::npos || b == std::string::npos) return {};
  return html.substr(a + 7, b - a - 7);
}

class AuthServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Captured::global().clear();
    folders_.emplace(data_.path());
  }

  // Dropping the application stops its server; the next test starts once it has ended, so
  // that no line of this one reaches the next one's capture.
  void TearDown() override {
    t_.driver.reset();
    t_.app.reset();
    EXPECT_TRUE(eventually([] { return Captured::global().all_stopped(); }));
  }

  // Builds the application; the server starts by itself.
  void build(ServerOptions options = {}) {
    shell::Builder builder;
    builder.plugin(auth_server_plugin_init(options)).plugin(shell::store::init());
    auto built = t_.build(std::move(builder));
    ASSERT_TRUE(built.has_value()) << built.error();
    t_.open("main");
    ASSERT_TRUE(eventually([&] { return Captured::global().count("Auto-started") == 1; }))
        << ::testing::PrintToString(Captured::global().lines());
  }

  [[nodiscard]] shell::InvokeResult call(const std::string& command, Json args = Json::object()) {
    return t_.driver->invoke_wait("main", "plugin:auth-server|" + command, std::move(args));
  }
  [[nodiscard]] shell::InvokeResult store(const std::string& command, Json args) {
    return t_.driver->invoke_wait("main", "plugin:store|" + command, std::move(args));
  }
  std::uint16_t port() {
    auto p = call("get_auth_server_port");
    return p ? p->get<std::uint16_t>() : 0;
  }

  std::filesystem::path app_data() const {
    return shell::PathResolver(t_.context->config().identifier).app_data_dir().value();
  }

  common::testing::TempDir data_{"auth-server-test"};
  std::optional<platform::testing::UserFoldersUnder> folders_;
  shell::testing::TestApp t_;
};

}  // namespace quarvel::auth_server::testing
