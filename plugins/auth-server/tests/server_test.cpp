// The server's lifecycle and the four commands, through the shell's dispatch, against the real
// listener on 127.0.0.1.

#include <array>
#include <functional>

#include "plugins/auth-server/tests/fixture.h"

namespace quarvel::auth_server::testing {
namespace {

namespace asio = boost::asio;

// Whether the server closes (or resets) the connection within `limit`, reading what it sends.
bool closed_within(RawClient& client, std::chrono::milliseconds limit) {
  bool closed = false;
  bool given_up = false;
  std::array<char, 256> sink{};
  std::function<void()> read_next = [&] {
    client.socket.async_read_some(asio::buffer(sink),
                                  [&](boost::system::error_code ec, std::size_t) {
                                    if (given_up) return;
                                    if (ec) {
                                      closed = true;
                                      return;
                                    }
                                    read_next();
                                  });
  };
  read_next();
  client.ioc.restart();
  client.ioc.run_for(limit);
  const bool answer = closed;
  // The read still under way ends here, before what it refers to goes.
  given_up = true;
  boost::system::error_code ignored;
  client.socket.cancel(ignored);
  client.ioc.restart();
  client.ioc.run();
  return answer;
}

TEST_F(AuthServerTest, RunsFromStartUpAndStopsAndStartsOnRequest) {
  build();
  const std::uint16_t first = port();
  ASSERT_NE(first, 0);
  const std::string base = url(first);
  EXPECT_EQ(call("get_auth_server_url"), shell::InvokeResult(Json(base)));
  EXPECT_EQ(platform::get_env(kBaseUrlEnv), base);
  // The set-up's own line may come before or after the task's lines: the task runs apart.
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& r : Captured::global().records())
    if (r.message != "[AuthServer] The auth-server plugin is ready")
      lines.emplace_back(r.target, r.message);
  EXPECT_EQ(Captured::global().count("INFO [AuthServer] The auth-server plugin is ready"), 1u);
  EXPECT_EQ(
      lines,
      (std::vector<std::pair<std::string, std::string>>{
          {"auth_server::server",
           "[AuthServer] Starting the local callback server: 127.0.0.1:" + std::to_string(first)},
          {"auth_server::lib",
           "[AuthServer] Auto-started the local callback server: redirect_url=" + base +
               "/auth/callback, env_key=QUARVELNET_AUTH_BASE_URL, env_value=" + base}}));

  // A start while running opens nothing new.
  Captured::global().clear();
  EXPECT_EQ(call("start_auth_server"), shell::InvokeResult(Json(base + "/auth/callback")));
  EXPECT_EQ(Captured::global().lines(),
            std::vector<std::string>{
                "INFO [AuthServer] The local callback server is already running: port=" +
                std::to_string(first)});

  // Stop twice: one signal, one line each for the stop and the task's end.
  Captured::global().clear();
  EXPECT_EQ(call("stop_auth_server"), shell::InvokeResult(Json(nullptr)));
  EXPECT_EQ(call("stop_auth_server"), shell::InvokeResult(Json(nullptr)));
  EXPECT_EQ(port(), 0);
  EXPECT_EQ(call("get_auth_server_url"),
            shell::InvokeResult(std::unexpected(Json("Auth server is not running"))));
  ASSERT_TRUE(eventually([] { return Captured::global().count("has stopped") == 1; }));
  EXPECT_EQ(Captured::global().lines(),
            (std::vector<std::string>{"INFO [AuthServer] Stopping the local callback server",
                                      "INFO [AuthServer] The local callback server has stopped"}));
  EXPECT_TRUE(refused(first));

  // A new start gets a new port, and children started afterwards are told of it.
  auto again = call("start_auth_server");
  ASSERT_TRUE(again) << again.error();
  const std::uint16_t second = port();
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(*again, Json(url(second) + "/auth/callback"));
  EXPECT_EQ(platform::get_env(kBaseUrlEnv), url(second));
  EXPECT_EQ(get(second, "/auth/profile").status, 401u);
}

TEST_F(AuthServerTest, OverlappingStartsOpenOneListener) {
  build();
  ASSERT_TRUE(call("stop_auth_server"));
  ASSERT_TRUE(eventually([] { return Captured::global().count("has stopped") == 1; }));
  Captured::global().clear();
  std::vector<std::future<shell::InvokeResult>> calls;
  calls.reserve(4);
  for (int i = 0; i < 4; ++i)
    calls.push_back(t_.driver->invoke("main", "plugin:auth-server|start_auth_server"));
  t_.driver->pump_until([&] {
    for (auto& c : calls)
      if (c.wait_for(0s) != std::future_status::ready) return false;
    return true;
  });
  std::set<std::string> answers;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error();
    answers.insert(r->get<std::string>());
  }
  EXPECT_EQ(answers, std::set<std::string>{url(port()) + "/auth/callback"});
  EXPECT_EQ(Captured::global().count("Starting the local callback server"), 1u);
  EXPECT_EQ(Captured::global().count("already running"), 3u);
}

TEST_F(AuthServerTest, ARequestUnderWayWhenStoppedIsStillAnswered) {
  build();
  const std::uint16_t p = port();
  RawClient inside(p);
  RawClient idle(p);
  ASSERT_TRUE(inside.connected && idle.connected);
  inside.send("GET /auth/callback?token=a HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // The server has to have seen the first bytes before the stop.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(call("stop_auth_server"));
  EXPECT_TRUE(eventually([&] { return refused(p); }));
  inside.send("\r\n");
  const std::string answer = inside.read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("<title>Sign-in Failed</title>"), std::string::npos);
  EXPECT_EQ(idle.read_all(), "") << "a connection between requests is closed";
  EXPECT_TRUE(eventually([] { return Captured::global().count("has stopped") == 1; }));
}

TEST_F(AuthServerTest, HostileClientsAreBoundedAndCannotBlockASignIn) {
  ServerOptions options;
  options.read_timeout = 300ms;
  options.max_connections = 4;
  build(options);
  const std::uint16_t p = port();

  // A head over the limit.
  RawClient big(p);
  big.send("GET /auth/profile HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " +
           std::string(17 * 1024, 'a') + "\r\n\r\n");
  EXPECT_TRUE(big.read_all().starts_with("HTTP/1.1 431 ")) << "oversized head";
  // A head just under it is served.
  EXPECT_EQ(request(p, "GET", "/auth/profile", {{"X-Fill", std::string(15 * 1024, 'a')}}).status,
            401u);

  // Clients that send nothing, or stop half-way, are dropped after the read time-out, or
  // sooner when newer clients need their places.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawClient>> silent;
  silent.reserve(6);
  for (int i = 0; i < 6; ++i) silent.push_back(std::make_unique<RawClient>(p));
  silent[5]->send("GET /auth/profile HTTP/1.1\r\n");
  auto signin =
      get(p, "/auth/callback?token=abc&state=xyz&signature=d1e700c1aeb53cb8f3c452877a48ff5b");
  EXPECT_EQ(signin.status, 200u) << signin.error;
  EXPECT_EQ(title_of(signin.body), "Sign-in Successful");
  for (auto& c : silent) EXPECT_EQ(c->read_all(), "");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(port(), p) << "the server keeps running";
}

// Only a connection that has sent a whole request keeps its place; the oldest of the others
// gives it up to a new client. The read time-out is far beyond the exchange's limit, so the
// sign-in is answered only if the idle and half-sent connections make room for it.
TEST_F(AuthServerTest, IdleAndSlowConnectionsNeverKeepASignInWaiting) {
  ServerOptions options;
  options.read_timeout = 20s;
  build(options);
  ASSERT_EQ(options.max_connections, 64u);
  const std::uint16_t p = port();

  std::vector<std::unique_ptr<RawClient>> clients;
  clients.reserve(200);
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<RawClient>(p));
    ASSERT_TRUE(clients.back()->connected) << i;
    if (i % 2 == 1) clients.back()->send("GET /auth/profile HTTP/1.1\r\n");
  }
  for (int round = 0; round < 3; ++round) {
    auto signin = request(
        p, "GET", "/auth/callback?token=abc&state=xyz&signature=d1e700c1aeb53cb8f3c452877a48ff5b",
        {}, 3s);
    ASSERT_EQ(signin.error, "") << "round " << round;
    EXPECT_EQ(title_of(signin.body), "Sign-in Successful");
  }

  // The oldest went first; the newest are still served.
  EXPECT_TRUE(closed_within(*clients.front(), 3s));
  RawClient& newest = *clients.back();
  newest.send("Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(newest.read_all().starts_with("HTTP/1.1 401 ")) << "a half-sent request completes";
  EXPECT_EQ(port(), p);
}

// The front end's bindings are generated from the description: each command it names is
// handled and answers a value of the described type, or a text where it fails.
TEST_F(AuthServerTest, EachDescribedCommandAnswersItsDescribedType) {
  build();
  const auto registry = auth_server_command_registry();
  EXPECT_EQ(registry.plugin, kPluginName);
  auto of_type = [](const std::string& type, const Json& value) {
    if (type == "string") return value.is_string();
    if (type == "null") return value.is_null();
    if (type == "u16") return value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535;
    return false;
  };
  for (const auto& command : registry.commands) {
    const auto answer = call(command.name);
    if (answer) {
      EXPECT_TRUE(of_type(command.result_type, *answer)) << command.name << ": " << answer->dump();
    } else {
      EXPECT_EQ(command.error_type, "string") << command.name;
      EXPECT_TRUE(answer.error().is_string()) << command.name;
      EXPECT_NE(answer.error(), Json("Command " + command.name + " not found"));
    }
  }
}

TEST_F(AuthServerTest, OtherCommandNamesAreNotHandled) {
  build();
  for (const std::string name : {"start", "Start_auth_server", "get_auth_server"})
    EXPECT_EQ(call(name),
              shell::InvokeResult(std::unexpected(Json("Command " + name + " not found"))));
}

}  // namespace
}  // namespace quarvel::auth_server::testing
