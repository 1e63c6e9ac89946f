// The callback and profile routes and the router, against the real server on 127.0.0.1.

#include "plugins/auth-server/src/routes.h"

#include <fstream>

#include "plugins/auth-server/tests/fixture.h"

namespace quarvel::auth_server::testing {
namespace {

// Sends real HTTP requests to the two routes and checks the answers together with their side
// effects: callback events, log lines and the store file. Tests on the first fixture share one
// start-up, where the server is built and a listener begins collecting event payloads into a list
// guarded by a mutex. The second fixture leaves build() to each test, so that a store file can be
// put in place before the application starts. Events and captured log lines pile up from one
// request to the next, so a test that checks them exactly clears them first.
class RoutesTest : public AuthServerTest {
 protected:
  // The listener is attached after build() and before a test body sends its first request, so no
  // callback event of a test is missed.
  void SetUp() override {
    AuthServerTest::SetUp();
    build();
    t_.handle().listen(kCallbackEvent, [this](const shell::Event& e) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(e.payload.dump());
    });
  }

  // Returns a copy made under the lock, so a test can compare the list while the listener remains
  // free to add to it.
  std::vector<std::string> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }

  // Guards events_, since the listener may run on another thread than the test body.
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

// Success and failure both answer 200 with an HTML page; the title and the event tell them apart.
// The events are read as soon as the answer is in, without waiting, so the route has to deliver
// its event before the response completes.
TEST_F(RoutesTest, CallbackChecksTheSignatureOverTheDecodedTexts) {
  struct Case {
    const char* name;
    std::string query;
    bool success;
    std::string event;  // the payload, when one is expected
    const char* log;    // the has_* part of the log line
  };
  // The signature is compared with case: the digits that pass in the first row fail in upper case.
  // It covers the decoded values, so "a+b" and "a%3Ab" are checked, and sent in the event, as "a
  // b" and "a:b". Of two tokens the last is used for both the check and the payload, which is why
  // a signature made over the first one fails.
  const std::vector<Case> cases = {
      {"valid", "?token=abc&state=xyz&signature=d1e700c1aeb53cb8f3c452877a48ff5b", true,
       R"({"token":"abc","state":"xyz"})", "has_token=true, has_state=true, has_signature=true"},
      {"upper-case signature", "?token=abc&state=xyz&signature=D1E700C1AEB53CB8F3C452877A48FF5B",
       false, "", "has_token=true, has_state=true, has_signature=true"},
      {"signature over two parts",
       "?token=abc&state=xyz&signature=ee33cd631a349bb6857968818b967f82", false, "",
       "has_token=true, has_state=true, has_signature=true"},
      {"missing signature", "?token=abc&state=xyz", false, "",
       "has_token=true, has_state=true, has_signature=false"},
      {"missing state", "?token=abc&signature=d1e700c1aeb53cb8f3c452877a48ff5b", false, "",
       "has_token=true, has_state=false, has_signature=true"},
      {"no query", "", false, "", "has_token=false, has_state=false, has_signature=false"},
      {"escaped colon in state",
       "?token=a+b&state=a%3Ab&signature=42dfdb2c90ffe943568d29d8e65d3c18", true,
       R"({"token":"a b","state":"a:b"})", "has_token=true, has_state=true, has_signature=true"},
      {"repeated token: the last counts",
       "?token=first&state=s&token=second&signature=bdbf1fea7ee7d739d4f1da7381743332", true,
       R"({"token":"second","state":"s"})", "has_token=true, has_state=true, has_signature=true"},
      {"signature over the first of two tokens",
       "?token=tok&state=st&token=other&signature=bf209830a993ab1d8d94cffd2b951d5c", false, "",
       "has_token=true, has_state=true, has_signature=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured::global().clear();
    clear_events();
    auto r = get(port(), "/auth/callback" + c.query);
    // A transport failure ends the whole test here, because the checks below would have no answer
    // to look at.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(title_of(r.body), c.success ? "Sign-in Successful" : "Sign-in Failed");
    if (c.success)
      EXPECT_EQ(events(), std::vector<std::string>{c.event});
    else
      EXPECT_TRUE(events().empty());
    // Comparing the whole list proves that each request logs exactly one line, and that the line
    // tells which parameters were present but not whether the check passed.
    EXPECT_EQ(Captured::global().lines(),
              std::vector<std::string>{
                  std::string("INFO [AuthServer] Received an auth callback: ") + c.log});
  }
}

TEST_F(RoutesTest, CallbackNeverLogsTheCredentials) {
  get(port(), "/auth/callback?token=tok-SECRET&state=st-SECRET&signature=sig-SECRET");
  // The three values share one marker, so a single search finds any of them. The structured fields
  // are searched as well, since a value could sit in a field without appearing in the message.
  for (const auto& r : Captured::global().records()) {
    EXPECT_EQ(r.message.find("SECRET"), std::string::npos) << r.message;
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("SECRET"), std::string::npos);
  }
}

TEST_F(RoutesTest, AQueryThatIsNotUtf8IsRefusedBeforeTheHandler) {
  Captured::global().clear();
  // The byte 0xFF cannot occur in UTF-8. The callback handler logs a line for each request it
  // gets, so the empty log below shows that it was not reached.
  auto r = get(port(), "/auth/callback?token=%FF&state=s&signature=x");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_NE(r.body.find("UTF-8"), std::string::npos) << r.body;
  EXPECT_TRUE(Captured::global().lines().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(RoutesTest, RouterAnswersHeadMethodsAndUnknownPaths) {
  auto profile = get(port(), "/auth/profile");
  auto head_profile = request(port(), "HEAD", "/auth/profile");
  EXPECT_EQ(head_profile.status, profile.status);
  EXPECT_EQ(head_profile.body, "");
  // HEAD reports the length GET would have: with nobody signed in the body is "null", so the
  // length is 4 although no body follows.
  EXPECT_EQ(head_profile.headers["content-length"], std::to_string(profile.body.size()));

  auto head_callback = request(port(), "HEAD", "/auth/callback?token=a");
  EXPECT_EQ(head_callback.status, 200u);
  EXPECT_EQ(head_callback.body, "");
  EXPECT_EQ(head_callback.headers["content-type"], "text/html; charset=utf-8");

  // A known path with another method is 405 and names the allowed ones.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"})
    for (const char* path : {"/auth/callback", "/auth/profile"}) {
      auto r = request(port(), method, path);
      EXPECT_EQ(r.status, 405u) << method << " " << path;
      EXPECT_EQ(r.headers["allow"], "GET,HEAD");
    }
  // Paths match whole and with case: a prefix, a trailing slash or a further segment is unknown.
  for (const char* path : {"/", "/auth", "/auth/callback/", "/auth/Callback", "/auth/profile/x"})
    EXPECT_EQ(get(port(), path).status, 404u) << path;
  // The path is looked up before the method, so an unknown path answers 404 to a POST, not 405.
  EXPECT_EQ(request(port(), "POST", "/elsewhere").status, 404u);
  // An absolute-form target names the same route.
  EXPECT_EQ(title_of(get(port(), "http://127.0.0.1/auth/callback?token=a").body), "Sign-in Failed");
}

TEST_F(RoutesTest, RequestsForAnotherHostNameAreRefused) {
  // A web page that rebinds its own name to 127.0.0.1 must not read the stored token.
  auto evil = request(port(), "GET", "/auth/profile", {{"Host", "attacker.example:80"}});
  EXPECT_EQ(evil.status, 403u);
  // Here 401 means the host was accepted and the profile route answered that nobody is signed in.
  // The port is ignored and the name is matched without case.
  for (const char* host : {"localhost", "LOCALHOST:1", "127.0.0.1", "[::1]:5"})
    EXPECT_EQ(request(port(), "GET", "/auth/profile", {{"Host", host}}).status, 401u) << host;
  // The whole name has to match: beginning with a loopback address is not enough, and only a port
  // may follow the closing bracket.
  for (const char* host : {"127.0.0.1.attacker.example", "localhost.example", "[::1]x", ""})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

// The authority of an absolute-form target is what the request is addressed to, whatever its
// Host says; a request with two Host fields, or an HTTP/1.1 request with none, is malformed.
TEST_F(RoutesTest, TheAddressOfARequestIsCheckedAsHttpOneOneDefinesIt) {
  struct Case {
    const char* name;
    // Ends after its last field without the blank line; the loop adds that after its own
    // Connection field.
    std::string head;  // the request line and the fields
    unsigned status;
  };
  // 401 means the address passed and the profile route answered, 403 that it names another host,
  // and 400 that the request is malformed. Malformed comes first: two Host fields give 400 even
  // where the target's authority is loopback.
  const std::vector<Case> cases = {
      {"foreign authority, loopback Host",
       "GET http://evil.example/auth/profile HTTP/1.1\r\nHost: 127.0.0.1\r\n", 403},
      {"foreign authority on the callback",
       "GET http://evil.example/auth/callback?token=a HTTP/1.1\r\nHost: localhost\r\n", 403},
      {"loopback authority, foreign Host",
       "GET http://127.0.0.1:5/auth/profile HTTP/1.1\r\nHost: evil.example\r\n", 401},
      {"loopback authority, loopback Host",
       "GET http://LOCALHOST/auth/profile HTTP/1.1\r\nHost: 127.0.0.1\r\n", 401},
      {"foreign authority, HTTP/1.0 without Host",
       "GET http://evil.example/auth/profile HTTP/1.0\r\n", 403},
      {"two Host fields, loopback first",
       "GET /auth/profile HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n", 400},
      {"two Host fields, both loopback",
       "GET /auth/profile HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: localhost\r\n", 400},
      {"two Host fields in HTTP/1.0",
       "GET /auth/profile HTTP/1.0\r\nHost: localhost\r\nHost: evil.example\r\n", 400},
      {"two Host fields, absolute form",
       "GET http://127.0.0.1/auth/profile HTTP/1.1\r\nHost: a\r\nHost: b\r\n", 400},
      {"HTTP/1.1 without Host", "GET /auth/profile HTTP/1.1\r\n", 400},
      {"HTTP/1.1 absolute form without Host", "GET http://127.0.0.1/auth/profile HTTP/1.1\r\n",
       400},
      {"HTTP/1.0 without Host", "GET /auth/profile HTTP/1.0\r\n", 401},
      {"HTTP/1.0 with a foreign Host", "GET /auth/profile HTTP/1.0\r\nHost: evil.example\r\n", 403},
      {"HTTP/1.1 with a loopback Host", "GET /auth/profile HTTP/1.1\r\nHost: [::1]:80\r\n", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_events();
    auto r = raw_request(port(), c.head + "Connection: close\r\n\r\n");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(events().empty());
  }
}

TEST_F(RoutesTest, ProfileServesWhatTheFrontEndStored) {
  EXPECT_EQ(get(port(), "/auth/profile").status, 401u);
  // The id returned by the load names the opened store in the set and delete calls that follow.
  auto rid = store("load", {{"path", "auth.json"}});
  ASSERT_TRUE(rid) << rid.error();
  ASSERT_TRUE(store("set", {{"rid", *rid}, {"key", "token"}, {"value", "t-1"}}));
  ASSERT_TRUE(store("set", {{"rid", *rid}, {"key", "profile"}, {"value", {{"name", "N"}}}}));
  // The route shares the front end's store: no save is needed before it sees the values.
  auto r = get(port(), "/auth/profile?ignored=1");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.body, R"({"profile":{"name":"N"},"token":"t-1"})");

  // A removal is seen at once too, again without a save.
  ASSERT_TRUE(store("delete", {{"rid", *rid}, {"key", "token"}}));
  r = get(port(), "/auth/profile");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, "null");
}

// Each case starts an application on a sign-in store written beforehand.
class ProfileFileTest : public AuthServerTest {};

TEST_F(ProfileFileTest, ProfileAnswersFromTheStoredFile) {
  struct Case {
    const char* name;
    // An absent file is kept apart from one with contents, so "no file" takes the path where
    // nothing is written.
    std::optional<std::string> file;  // none: no auth.json
    unsigned status;
    std::string body;
  };
  // A 200 needs a token that is a non-empty text and a profile key that exists, though its value
  // may be null. The answer holds just these two, profile first even where the file has the token
  // first, and drops "other". Inside the profile the stored order stays, "z" before "a".
  const std::vector<Case> cases = {
      {"text token and object profile",
       R"({"token":"tk","profile":{"z":1,"a":[true,null],"m":"é"},"other":1})", 200,
       R"({"profile":{"z":1,"a":[true,null],"m":"é"},"token":"tk"})"},
      {"null profile", R"({"profile":null,"token":"tk"})", 200, R"({"profile":null,"token":"tk"})"},
      {"empty token", R"({"token":"","profile":{}})", 401, "null"},
      {"numeric token", R"({"token":5,"profile":{}})", 401, "null"},
      {"missing token", R"({"profile":{}})", 401, "null"},
      {"missing profile", R"({"token":"tk"})", 401, "null"},
      {"no file", std::nullopt, 401, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the previous case's application before its directory is removed, because an exit can
    // still write the store. In the first case it runs before any build().
    TearDown();
    std::filesystem::remove_all(app_data());
    if (c.file) {
      std::filesystem::create_directories(app_data());
      // The temporary stream is closed at the end of this statement, so the text is on disk before
      // build() starts the application.
      std::ofstream(app_data() / "auth.json") << *c.file;
    }
    build();
    // Drops the start-up lines, so the empty log checked below speaks of the request alone.
    Captured::global().clear();
    auto r = get(port(), "/auth/profile");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(Captured::global().lines().empty());
  }
}

TEST_F(ProfileFileTest, ACorruptStoreIsReportedAndLeftAsItIs) {
  std::filesystem::create_directories(app_data());
  // The text breaks off after the profile key, so it does not parse, although a token can be read
  // in it.
  const std::string corrupt = R"({"token":"tk","profile":)";
  std::ofstream(app_data() / "auth.json") << corrupt;
  build();
  Captured::global().clear();
  auto r = get(port(), "/auth/profile");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, "null");
  auto lines = Captured::global().lines();
  // Stops the test unless there is exactly one line, since lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN [AuthServer] Failed to open the auth store: "))
      << lines[0];
  EXPECT_NE(lines[0].find("auth.json"), std::string::npos);

  TearDown();  // an exit saves what changed; nothing did
  // Read only after the exit, when any save would already have replaced the text.
  std::ifstream in(app_data() / "auth.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), corrupt);
}

}  // namespace
}  // namespace quarvel::auth_server::testing
