// GA4 events: the naming rule, the cleaning of parameters and their defaults, the client id,
// and the POST against a loopback collection endpoint.

#include "plugins/misc/src/ga.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "common/testing/loopback_http.h"
#include "log/testing/captured_log.h"

namespace quarvel::misc {
namespace {

using common::testing::HttpRequest;
using common::testing::LoopbackHttpServer;
using shell::Json;

// The 40 and 41 letter rows pin the length limit from both sides: 40 passes and 41 fails. A name
// has to begin with a letter, so "1st" and "_x" fail although "App_Open2" shows that digits and
// underscores are fine further on. The last row ends in the two bytes of an accented e, which
// shows that a letter outside ASCII is refused.
TEST(GaNames, FollowTheNamingRule) {
  const std::pair<std::string, bool> cases[] = {
      {"page_view", true},
      {"A", true},
      {"App_Open2", true},
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {"", false},
      {"1st", false},
      {"_x", false},
      {"has-hyphen", false},
      {"has space", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_ga_name(name), valid) << name;
}

TEST(GaParamsCleaning, TrimsShortensAndDropsWhatBreaksTheRules) {
  std::string multibyte;
  // The result is 300 bytes long but 100 characters. It has to come through uncut below, while 150
  // letters are cut to 100, so the limit counts characters and a cut by bytes would fail here.
  for (int i = 0; i < 100; ++i) multibyte += "\xE4\xB8\xAD";  // 100 three-byte characters
  // Four of the nine entries survive. The key "  count " is trimmed and kept, while "has space"
  // still holds a space after trimming and the 41-letter key is too long, so both go. The value of
  // "blank" is empty once trimmed, and NaN and infinity have no JSON number to stand for them.
  const std::map<std::string, GaParamValue> params{
      {"  count ", 5.0},
      {"has space", std::string("dropped")},
      {std::string(41, 'k'), std::string("dropped")},
      {"blank", std::string(" \t ")},
      {"long", std::string(150, 'x')},
      {"wide", multibyte},
      {"flag", true},
      {"nan", std::nan("")},
      {"inf", 1.0 / 0.0},
  };
  const GaParams cleaned = sanitize_ga_params(params);
  std::vector<std::string> keys;
  for (const auto& [k, v] : cleaned) keys.push_back(k);
  // The keys are compared as a list, so this also relies on GaParams being walked in sorted order.
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "flag", "long", "wide"}));
  EXPECT_EQ(cleaned.at("long"), Json(std::string(100, 'x')));
  EXPECT_EQ(cleaned.at("wide"), Json(multibyte));
  EXPECT_EQ(cleaned.at("flag"), Json(true));
  // Numbers go out as floating point, the default engagement time as an integer.
  EXPECT_EQ(ga_payload("1.2", "e", build_ga_params({}, "e", {{"count", 5.0}})),
            R"({"client_id":"1.2","events":[{"name":"e","params":{"count":5.0,)"
            R"("engagement_time_msec":1}}]})");
}

TEST(GaParamsDefaults, AppOpenGetsItsDefaultsAndKeepsWhatTheFrontEndSent) {
  // Counts how often the platform is looked up, so that the end of the test can tell an unused
  // lookup from one whose result was thrown away.
  int platform_reads = 0;
  GaFacts facts{"0.1.4", [&] {
                  ++platform_reads;
                  return std::string("linux");
                }};
  auto keys = [](const GaParams& p) {
    std::vector<std::string> out;
    for (const auto& [k, v] : p) out.push_back(k);
    return out;
  };
  // With no parameters sent, app_open gets four: the version and platform come from the facts,
  // while env and the engagement time are fixed defaults.
  auto open = build_ga_params(facts, "app_open", {});
  EXPECT_EQ(keys(open),
            (std::vector<std::string>{"app_version", "engagement_time_msec", "env", "platform"}));
  EXPECT_EQ(open.at("app_version"), Json("0.1.4"));
  EXPECT_EQ(open.at("platform"), Json("linux"));
  EXPECT_EQ(open.at("env"), Json("prod"));
  EXPECT_EQ(open.at("engagement_time_msec"), Json(1));

  // A value that was sent wins over the default. In the next check env is only spaces, which
  // cleaning removes, so the default fills the gap: a blank value counts as not sent.
  EXPECT_EQ(build_ga_params(facts, "app_open", {{"env", std::string("dev")}}).at("env"),
            Json("dev"));
  EXPECT_EQ(build_ga_params(facts, "app_open", {{"env", std::string("  ")}}).at("env"),
            Json("prod"));
  // The app_open builds above have raised the counter, so it starts again here. "App_Open" differs
  // in case alone and gets just the engagement time, so the event name is matched exactly and the
  // platform is never asked for.
  platform_reads = 0;
  EXPECT_EQ(keys(build_ga_params(facts, "App_Open", {})),
            (std::vector<std::string>{"engagement_time_msec"}));
  EXPECT_EQ(platform_reads, 0);
}

TEST(GaClientId, IsTwoDecimalWordsOfTheFingerprintsDigest) {
  const std::string a = ga_client_id_for("abc");
  EXPECT_EQ(a, ga_client_id_for("abc"));
  EXPECT_NE(a, ga_client_id_for("abd"));
  auto dot = a.find('.');
  ASSERT_NE(dot, std::string::npos);
  // The position skipped is that of the first dot, so a second dot would fail the digit check.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i != dot) {
      EXPECT_TRUE(a[i] >= '0' && a[i] <= '9') << a;
    }
  }
  // The first word is written without zero padding. The second word is not checked for this.
  EXPECT_NE(a[0], '0');
  EXPECT_EQ(ga_client_id(), ga_client_id());
}

// A collection endpoint on loopback that answers with a fixed status, or never.
class GaEndpointTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so nothing is sent when the server
  // could not start.
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  // The measurement id and the secret hold a space and an ampersand on purpose. An unescaped "&"
  // would split the query into another pair, so the expected target has "G-TEST+1" and
  // "s3cr%26t+value".
  GaEndpoint endpoint(std::string secret = "s3cr&t value") const {
    return GaEndpoint{server_.url("/mp/collect"), "G-TEST 1", std::move(secret)};
  }
  [[nodiscard]] std::expected<void, std::string> send(
      const GaTrackEventRequest& request,
      std::chrono::milliseconds timeout = std::chrono::seconds(3),
      std::string secret = "s3cr&t value") {
    auto client = GaClient::create(timeout);
    // ASSERT_TRUE needs a function that returns void, so a failed creation is only recorded here
    // and the result still goes to track_ga_event through the callback.
    EXPECT_TRUE(client.has_value());
    GaFacts facts{"9.9.9", [] { return std::string("linux"); }};
    return track_ga_event(request, facts, endpoint(std::move(secret)), [&] { return client; });
  }

  // The handler below reads these two through this, so a test sets them before it calls send().
  // They stand before server_ because members are destroyed in reverse order: the server goes
  // first, while what its handler reads is still there.
  std::string status_ = "204 No Content";
  bool stall_ = false;
  LoopbackHttpServer server_{[this](const HttpRequest&, LoopbackHttpServer::Connection& c) {
    if (stall_) return c.stall();
    c.send("HTTP/1.1 " + status_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }};
};

TEST_F(GaEndpointTest, PostsTheTrimmedEventAsJsonWithTheQueryPairs) {
  auto capture = log::testing::CapturedLog::global();
  ASSERT_TRUE(send({"  page_view ", {{"count", 5.0}, {"ok", true}}}).has_value());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/mp/collect?measurement_id=G-TEST+1&api_secret=s3cr%26t+value");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"client_id":")" + ga_client_id() +
                        R"(","events":[{"name":"page_view","params":{"count":5.0,)"
                        R"("engagement_time_msec":1,"ok":true}}]})");
  // The log is checked only when a capture was obtained; the checks on the request above hold
  // either way. The capture has to be taken before send(), or the record would be missed.
  if (capture) {
    auto records = capture->take_records("quarvel_misc::ga");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::debug);
    EXPECT_EQ(records[0].message, "GA4 event dispatched");
    EXPECT_EQ(log::testing::field_of(records[0], "param_keys"),
              R"(["count", "engagement_time_msec", "ok"])");
  }
}

TEST_F(GaEndpointTest, InvalidNamesAndAMissingSecretSendNothing) {
  auto capture = log::testing::CapturedLog::global();
  // A skipped event is a success for the caller, both for the bad name and for the blank secret;
  // the empty request list is what shows that nothing went out.
  EXPECT_TRUE(send({"1bad", {}}).has_value());
  EXPECT_TRUE(send({"good", {}}, std::chrono::seconds(3), "  ").has_value());
  EXPECT_TRUE(server_.requests().empty());
  if (capture) {
    auto records = capture->take_records("quarvel_misc::ga");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Skipping invalid GA4 event");
    EXPECT_EQ(records[1].message, "Skipping GA4 event because QUARVEL_GA4_API_SECRET is not set");
    EXPECT_EQ(log::testing::field_of(records[1], "event_name"), "good");
  }
}

TEST_F(GaEndpointTest, StatusesOutsideTwoHundredsFail) {
  status_ = "400 Bad Request";
  EXPECT_EQ(send({"e", {}}),
            std::unexpected(std::string("GA4 request failed: HTTP 400 Bad Request")));
  // The reason phrase in the error comes from the status code and not from the server's status
  // line: "Whatever" is not repeated, and 599 has no known phrase.
  status_ = "599 Whatever";
  EXPECT_EQ(send({"e", {}}),
            std::unexpected(std::string("GA4 request failed: HTTP 599 <unknown status code>")));
}

TEST_F(GaEndpointTest, ATimeOutFailsWithoutLeakingTheUrl) {
  auto capture = log::testing::CapturedLog::global();
  // The server accepts the request but never answers, so the 200 ms limit ends the call. No
  // response means no status, which is logged as 0.
  stall_ = true;
  EXPECT_EQ(send({"e", {}}, std::chrono::milliseconds(200)),
            std::unexpected(std::string("GA4 request failed")));
  if (capture) {
    auto records = capture->take_records("quarvel_misc::ga");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].message, "GA4 request failed");
    EXPECT_EQ(log::testing::field_of(records[0], "is_timeout"), "true");
    EXPECT_EQ(log::testing::field_of(records[0], "is_connect"), "false");
    EXPECT_EQ(log::testing::field_of(records[0], "status"), "0");
  }
}

TEST(GaRefusedConnection, ReportsAConnectFailure) {
  auto capture = log::testing::CapturedLog::global();
  int port = 0;
  {
    // The server is there just to obtain a port number. Once this scope ends nothing listens on
    // that port, so the connection is refused at once and is logged as a connect failure, not a
    // time-out.
    LoopbackHttpServer closed([](const HttpRequest&, LoopbackHttpServer::Connection&) {});
    port = closed.port();
  }
  auto client = GaClient::create(std::chrono::seconds(3));
  ASSERT_TRUE(client.has_value());
  GaEndpoint endpoint{"http://127.0.0.1:" + std::to_string(port) + "/mp/collect", "G", "s"};
  EXPECT_EQ(track_ga_event({"e", {}}, {}, endpoint, [&] { return client; }),
            std::unexpected(std::string("GA4 request failed")));
  if (capture) {
    auto records = capture->take_records("quarvel_misc::ga");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(log::testing::field_of(records[0], "is_connect"), "true");
  }
}

}  // namespace
}  // namespace quarvel::misc
