/*
 * Calls plugin commands from an application page and checks which URLs, paths and requests their
 * scopes let through, then checks how the embedded front end maps paths to files. Calls for the
 * opener and the shell end in a recording desktop, whose list shows both what was opened and that
 * a refusal opened nothing. HTTP calls take two steps, a fetch that validates and returns an id
 * and a fetch_send that uses it, so some tests need no server while others talk to loopback
 * servers that redirect on request. Most refusals are compared with their full error text, so
 * changing a message breaks these tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "app/context/tests/wiring/wired_app.h"
#include "common/testing/loopback_http.h"

namespace quarvel::context::testing {
namespace {

using shell::InvokeResult;
using shell::Json;

using common::testing::LoopbackHttpServer;

// A loopback HTTP server's answers: "/ok" answers "hello", "/to/<location>" redirects there.
void answer_ok_and_redirects(const common::testing::HttpRequest& request,
                             LoopbackHttpServer::Connection& connection) {
  // Cutting the four characters of "/to/" leaves the location as it was written, so targets can be
  // nested: each request peels off one "/to/" and redirects to the rest.
  const std::string& target = request.target;
  if (target.starts_with("/to/")) {
    (void)connection.send("HTTP/1.1 302 Found\r\nLocation: " + target.substr(4) +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else if (target == "/ok") {
    (void)connection.send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
        "Connection: close\r\n\r\nhello");
  } else {
    (void)connection.send(
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

// The header lines of each request the server received, lower-cased.
std::vector<std::string> heads_of(const LoopbackHttpServer& server) {
  // One string is built per request, in the order received, so index 1 is the request that
  // followed the first redirect. Values are lower-cased along with names, which is why the tests
  // look for "bearer s3cret" although "Bearer s3cret" was sent.
  std::vector<std::string> out;
  for (const auto& request : server.requests()) {
    std::string head;
    for (const auto& [name, value] : request.headers)
      head.append(name).append(": ").append(value).append("\r\n");
    std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
    out.push_back(std::move(head));
  }
  return out;
}

// The count includes requests made by following a redirect. It is an int so that it can be
// compared with signed sums.
int requests_of(const LoopbackHttpServer& server) {
  return static_cast<int>(server.requests().size());
}

// Builds the expected result of a refused call: the error is a JSON string, and comparing with it
// checks the whole text.
InvokeResult error(const std::string& text) {
  return std::unexpected(Json(text));
}

// GoogleTest builds a new fixture for each test, so what one test opens or asks for does not show
// in another's application. The page has to be open first because the calls are made in its name.
class Scopes : public ::testing::Test {
 protected:
  void SetUp() override { w.open("main", shell::WebviewUrl::app("/main")); }
  WiredApp w;
};

TEST_F(Scopes, OpenerOpensOnlyUrlsInsideItsScopes) {
  struct Case {
    const char* url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://example.com/a?b=c", true},
      {"http://example.com/", true},
      {"mailto:someone@example.com", true},
      {"tel:+1555123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"quarvel://x", false},
      {"not a url", false},
  };
  // The expected error repeats the URL exactly as the page gave it, including text that is not a
  // URL at all.
  for (const auto& c : cases) {
    auto got = w.call("main", "plugin:opener|open_url", {{"url", c.url}});
    if (c.admitted) {
      EXPECT_EQ(got, InvokeResult(Json(nullptr))) << c.url;
    } else {
      EXPECT_EQ(got, error(std::string("Not allowed to open url ") + c.url)) << c.url;
    }
  }
  // The whole list is compared, so it proves two things at once: the four admitted URLs arrived in
  // order, and none of the five refused ones reached the desktop.
  auto opened = w.desktop->taken();
  EXPECT_EQ(opened,
            (std::vector<std::string>{"url https://example.com/a?b=c", "url http://example.com/",
                                      "url mailto:someone@example.com", "url tel:+1555123"}));
  // Any path is inside the path scope of open_path.
  EXPECT_EQ(w.call("main", "plugin:opener|open_path", {{"path", "/srv/any/where.txt"}}),
            InvokeResult(Json(nullptr)));
  EXPECT_EQ(w.desktop->taken().back(), "file /srv/any/where.txt");
}

TEST_F(Scopes, ShellOpensOnlyWebPagesMailAndPhoneNumbers) {
  // The shell's permission carries no scope, so only these kinds of target open.
  struct Case {
    const char* target;
    const char* opened;  // null: refused
  };
  const Case cases[] = {
      {"https://example.com/a b", "url https://example.com/a%20b"},
      {"http://example.com", "url http://example.com/"},
      {"mailto:someone@example.com", "url mailto:someone@example.com"},
      {"tel:+1555123", "url tel:+1555123"},
      {"/etc/passwd", nullptr},
      {"file:///etc/passwd", nullptr},
      {"--help", nullptr},
      {"javascript:alert(1)", nullptr},
      {"https://", nullptr},
      {"mailto:", nullptr},
      {"smb://server/share", nullptr},
  };
  for (const auto& c : cases) {
    // The recorded list is not emptied by reading it, so each case compares its length with the
    // one before the call. Looking only at the last entry would miss an opening made in spite of
    // an error.
    const auto before = w.desktop->taken().size();
    auto got = w.call("main", "plugin:shell|open", {{"path", c.target}});
    if (c.opened) {
      EXPECT_EQ(got, InvokeResult(Json(nullptr))) << c.target;
      ASSERT_EQ(w.desktop->taken().size(), before + 1) << c.target;
      EXPECT_EQ(w.desktop->taken().back(), c.opened);
    } else {
      EXPECT_EQ(got, error(std::string("Not allowed to open ") + c.target)) << c.target;
      EXPECT_EQ(w.desktop->taken().size(), before) << c.target;
    }
  }
  // The URL alone would be admitted, so the refusal comes from the "with" argument.
  EXPECT_EQ(w.call("main", "plugin:shell|open", {{"path", "https://example.com"}, {"with", "sh"}}),
            error("opening with a chosen program is not supported"));
  // This error has the access table's wording, not the plugin's: no grant names the command, so
  // its arguments do not matter.
  EXPECT_EQ(w.call("main", "plugin:shell|execute", {{"program", "sh"}}),
            error("Command plugin:shell|execute not allowed by ACL"));
}

TEST_F(Scopes, RevealShowsExistingEntriesGivenByAbsolutePaths) {
  const auto file = w.outside / "a file.txt";
  std::ofstream(file) << "x";
  EXPECT_EQ(w.call("main", "plugin:opener|reveal_item_in_dir", {{"path", file.string()}}),
            InvokeResult(Json(nullptr)));
  EXPECT_EQ(w.desktop->taken().back(), "reveal " + file.string());
  // With several paths the last one given is the last recorded, so the home folder is expected
  // here and not the file.
  EXPECT_EQ(w.call("main", "plugin:opener|reveal_item_in_dir",
                   {{"paths", {file.string(), w.home.string()}}}),
            InvokeResult(Json(nullptr)));
  EXPECT_EQ(w.desktop->taken().back(), "reveal " + w.home.string());
  // Taken after the successful calls and compared at the end, so one count covers the three
  // refusals that follow.
  const auto count = w.desktop->taken().size();
  EXPECT_EQ(w.call("main", "plugin:opener|reveal_item_in_dir", {{"path", "a file.txt"}}),
            error("Not an absolute path: a file.txt"));
  const auto missing = (w.outside / "gone").string();
  // The first path exists and the second does not. With the count unchanged at the end, this shows
  // that every path is checked before the first is revealed.
  EXPECT_EQ(
      w.call("main", "plugin:opener|reveal_item_in_dir", {{"paths", {file.string(), missing}}}),
      error("No such file or folder: " + missing));
  EXPECT_EQ(w.call("main", "plugin:opener|reveal_item_in_dir", {{"paths", Json::array()}}),
            error("no path to reveal"));
  EXPECT_EQ(w.desktop->taken().size(), count) << "nothing is revealed after a refusal";
}

TEST_F(Scopes, HttpFetchAdmitsLoopbackOnAnyPortAndHttpsAnywhere) {
  struct Case {
    const char* url;
    const char* refusal;  // null: a request is made ready
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/any/path?q=1", nullptr},
      {"http://127.0.0.1/", nullptr},
      {"http://localhost:65535/", nullptr},
      {"https://example.com/", nullptr},
      {"https://user@api.example.com:8443/x", nullptr},
      {"http://example.com/", "url not allowed on the configured scope: http://example.com/"},
      {"http://127.0.0.2:80/", "url not allowed on the configured scope: http://127.0.0.2:80/"},
      {"http://127.0.0.1.example.com/",
       "url not allowed on the configured scope: http://127.0.0.1.example.com/"},
      {"http://localhost:1@example.com/",
       "url not allowed on the configured scope: http://localhost:1@example.com/"},
      {"file:///etc/passwd", "scheme file not supported"},
      {"ftp://127.0.0.1/", "scheme ftp not supported"},
  };
  for (const auto& c : cases) {
    auto got = w.call("main", "plugin:http|fetch",
                      {{"clientConfig", {{"method", "GET"}, {"url", c.url}}}});
    if (c.refusal == nullptr) {
      // The unsigned number is the id of a request that has not been sent, so these cases need
      // nothing listening on port 1 or 65535 and no network.
      EXPECT_TRUE(got && got->is_number_unsigned()) << c.url;
    } else {
      EXPECT_EQ(got, error(c.refusal)) << c.url;
    }
  }
}

// A plain TEST instead of the fixture, because the scopes have to be changed while the application
// is being built.
TEST(ScopesWithAPort, RefuseEveryOtherPortThroughTheOpenerAndHttp) {
  // The shipped tables allow any port; a pattern that names one must hold to it.
  WiredApp w([](AppContext& c) {
    // Every URL pattern in the command scopes is replaced: those starting with "https" get port
    // 8443 and all others, whatever their scheme, get the loopback address with port 8080. Entries
    // without a "url" keep their value.
    for (auto& [id, scope] : c.scopes.command)
      for (auto& value : scope.allow)
        if (value.contains("url"))
          value["url"] = value["url"].get<std::string>().starts_with("https")
                             ? "https://example.com:8443/**"
                             : "http://127.0.0.1:8080/**";
    // The opener's global list is replaced as well. If its original patterns stayed, they could
    // still admit the URLs expected to be refused below.
    c.scopes.global.at("opener").allow = {{{"url", "https://example.com:8443/**"}}};
  });
  w.open("main", shell::WebviewUrl::app("/main"));
  // A URL without a port counts as having its scheme's default, so the third case is port 443 and
  // does not match 8443.
  for (const auto& [url, admitted] : std::vector<std::pair<std::string, bool>>{
           {"https://example.com:8443/a", true},
           {"https://example.com:8444/a", false},
           {"https://example.com/a", false},  // the scheme's own port, 443
       }) {
    EXPECT_EQ(w.call("main", "plugin:opener|open_url", {{"url", url}}),
              admitted ? InvokeResult(Json(nullptr)) : error("Not allowed to open url " + url))
        << url;
  }
  for (const auto& [url, admitted] : std::vector<std::pair<std::string, bool>>{
           {"http://127.0.0.1:8080/x", true},
           {"http://127.0.0.1:8081/x", false},
           {"http://127.0.0.1/x", false},  // port 80
       }) {
    auto got =
        w.call("main", "plugin:http|fetch", {{"clientConfig", {{"method", "GET"}, {"url", url}}}});
    if (admitted) {
      EXPECT_TRUE(got && got->is_number_unsigned()) << url;
    } else {
      EXPECT_EQ(got, error("url not allowed on the configured scope: " + url)) << url;
    }
  }
}

TEST_F(Scopes, HttpRequestsAndRedirectsStayInsideTheScope) {
  LoopbackHttpServer server(answer_ok_and_redirects);
  // Runs both steps and returns the first error, so a caller sees a refusal the same way whether
  // it came from the first address or from a later redirect.
  auto fetch = [&](const std::string& url) -> InvokeResult {
    auto rid =
        w.call("main", "plugin:http|fetch", {{"clientConfig", {{"method", "GET"}, {"url", url}}}});
    if (!rid) return rid;
    return w.call("main", "plugin:http|fetch_send", {{"rid", *rid}});
  };

  // The server's port is part of neither pattern nor test, since the shipped scope admits loopback
  // on any port. The reported url is the one that finally answered, not the one asked for.
  auto ok = fetch(server.url("/to/" + server.url("/ok")));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->at("status"), 200);
  EXPECT_EQ(ok->at("url"), server.url("/ok"));
  // The body is fetched by the id in the response, not by the id of the request.
  auto body = w.call("main", "plugin:http|fetch_read_body", {{"rid", ok->at("rid")}});
  EXPECT_EQ(body, InvokeResult(Json(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'})));
  // A body is read once.
  EXPECT_FALSE(w.call("main", "plugin:http|fetch_read_body", {{"rid", ok->at("rid")}}));

  // The server has already answered the successful fetch, so the later check counts from here: two
  // fetches, each making one request that is answered with a redirect.
  const int before = requests_of(server);
  EXPECT_EQ(fetch(server.url("/to/http://example.com/")),
            error("url not allowed on the configured scope: http://example.com/"));
  // The redirect to a file URL has its own error text, different from the "scheme file not
  // supported" given when such a URL is asked for directly.
  auto to_file = fetch(server.url("/to/file:///etc/passwd"));
  ASSERT_FALSE(to_file);
  EXPECT_NE(to_file.error().get<std::string>().find("not an http or https URL"), std::string::npos);
  // Each refused redirect was asked for once, and never followed.
  EXPECT_EQ(requests_of(server), before + 2);

  // A request made ready and cancelled is gone.
  auto rid = w.call("main", "plugin:http|fetch",
                    {{"clientConfig", {{"method", "GET"}, {"url", server.url("/ok")}}}});
  ASSERT_TRUE(rid);
  EXPECT_EQ(w.call("main", "plugin:http|fetch_cancel", {{"rid", *rid}}),
            InvokeResult(Json(nullptr)));
  // The cancelled id was valid a moment ago, so this failure shows that cancelling releases the
  // request instead of only marking it.
  EXPECT_FALSE(w.call("main", "plugin:http|fetch_send", {{"rid", *rid}}));
}

TEST_F(Scopes, HttpCredentialsStayWithTheOriginTheyWereWrittenFor) {
  LoopbackHttpServer first(answer_ok_and_redirects);
  LoopbackHttpServer other(answer_ok_and_redirects);  // another port: another origin
  auto fetch = [&](const std::string& url) -> InvokeResult {
    // Two headers carry credentials and one does not. X-Trace is the control: it shows whether a
    // redirect drops only credentials or every header.
    const Json headers =
        Json::array({Json::array({"Authorization", "Bearer s3cret"}),
                     Json::array({"Cookie", "session=abc"}), Json::array({"X-Trace", "t1"})});
    auto rid = w.call("main", "plugin:http|fetch",
                      {{"clientConfig", {{"method", "GET"}, {"url", url}, {"headers", headers}}}});
    if (!rid) return rid;
    return w.call("main", "plugin:http|fetch_send", {{"rid", *rid}});
  };

  // Both addresses are on the same server, so the origin does not change and the second request
  // must still carry the credentials.
  auto same = fetch(first.url("/to/" + first.url("/ok")));
  ASSERT_TRUE(same) << same.error();
  ASSERT_EQ(heads_of(first).size(), 2u);
  EXPECT_NE(heads_of(first)[1].find("authorization: bearer s3cret"), std::string::npos);
  EXPECT_NE(heads_of(first)[1].find("cookie: session=abc"), std::string::npos);

  // The servers differ only in their port, which is enough to make a different origin. The other
  // server receives exactly one request, the redirected one.
  auto crossed = fetch(first.url("/to/" + other.url("/ok")));
  ASSERT_TRUE(crossed) << crossed.error();
  ASSERT_EQ(heads_of(other).size(), 1u);
  const std::string head = heads_of(other)[0];
  EXPECT_EQ(head.find("authorization"), std::string::npos) << head;
  // The token is searched for by itself as well, so that it cannot pass unseen under another
  // header name.
  EXPECT_EQ(head.find("s3cret"), std::string::npos) << head;
  EXPECT_EQ(head.find("cookie"), std::string::npos) << head;
  EXPECT_NE(head.find("x-trace: t1"), std::string::npos) << head;
}

TEST_F(Scopes, HttpRedirectsStopAtTheAskedForNumber) {
  LoopbackHttpServer server(answer_ok_and_redirects);
  // Three redirects before "/ok".
  const std::string chain =
      server.url("/to/" + server.url("/to/" + server.url("/to/" + server.url("/ok"))));
  // The limit counts redirects, not requests: with 3 the chain is followed through four requests
  // to "/ok", and with 2 the third redirect is an error instead of being returned as the response.
  auto fetch = [&](int redirects) -> InvokeResult {
    auto rid = w.call(
        "main", "plugin:http|fetch",
        {{"clientConfig", {{"method", "GET"}, {"url", chain}, {"maxRedirections", redirects}}}});
    if (!rid) return rid;
    return w.call("main", "plugin:http|fetch_send", {{"rid", *rid}});
  };
  auto three = fetch(3);
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->at("url"), server.url("/ok"));
  auto two = fetch(2);
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().get<std::string>().find("too many redirects"), std::string::npos);
}

TEST_F(Scopes, HttpRefusesHeadersAndMethodsThatWouldSplitTheRequest) {
  struct Case {
    const char* method;
    const char* header_name;
    const char* header_value;
    const char* refusal;
  };
  // A line break in a name, value or method would end its line early and let the rest be read as
  // further headers or a second request. Empty names and methods are refused too. The refusal is
  // expected from the first step, so nothing has to listen on the address.
  const Case cases[] = {
      {"GET", "X-A", "1\r\nHost: evil", "invalid header X-A"},
      {"GET", "Host: evil\r\nX-A", "1", "invalid header Host: evil"},
      {"GET", "X-A\nHost", "evil", "invalid header X-A"},
      {"GET", "", "1", "invalid header"},
      {"GET / HTTP/1.1\r\nHost: evil\r\n\r\nGET", "X-A", "1", "invalid HTTP method"},
      {"", "X-A", "1", "invalid HTTP method"},
  };
  for (const auto& c : cases) {
    auto got =
        w.call("main", "plugin:http|fetch",
               {{"clientConfig",
                 {{"method", c.method},
                  {"url", "http://127.0.0.1:1/"},
                  {"headers", Json::array({Json::array({c.header_name, c.header_value})})}}}});
    ASSERT_FALSE(got) << c.method << " " << c.header_name;
    // Only part of the message is compared: for the name "X-A\nHost" the expected text stops at
    // "X-A", and for the empty name it is just "invalid header".
    EXPECT_NE(got.error().get<std::string>().find(c.refusal), std::string::npos) << got.error();
  }
}

// ------------------------------------------------------------------------ the embedded front end

TEST_F(Scopes, EveryFrontEndFileIsServedByItsExactPath) {
  const fs::path dir = QUARVEL_TEST_FRONTEND_DIR;
  const auto& assets = w.handle().context().assets();
  // Counted so that an empty folder fails the test; otherwise the loop would check nothing and
  // pass.
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Asset paths start with '/' and use forward slashes, so the generic form is needed where the
    // platform's separator is a backslash.
    const std::string path = "/" + fs::relative(e.path(), dir).generic_string();
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto got = assets.get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->bytes, bytes) << path;
    EXPECT_NE(got->mime_type, "") << path;
    // The query and the fragment are not part of the file's name and must give the same bytes.
    auto with_query = assets.get(path + "?v=2#top");
    ASSERT_TRUE(with_query) << path;
    EXPECT_EQ(with_query->bytes, bytes) << path;
    std::string upper = path;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Paths are case-sensitive, but one without lower-case letters equals its upper-case form and
    // would be found, so it is left out.
    if (upper != path) {
      EXPECT_FALSE(assets.get(upper)) << upper;
    }
    EXPECT_FALSE(assets.get(path.substr(1))) << path;
    EXPECT_FALSE(assets.get(path + "/")) << path;
  }
  EXPECT_GT(files, 0);
  // The root is not a name for index.html, and an unknown .html file is not replaced by it.
  EXPECT_FALSE(assets.get("/"));
  EXPECT_FALSE(assets.get("/nosuch.html"));
  auto page = assets.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime_type, "text/html");
  // These routes have no files of their own: each is answered with the bytes of index.html, and
  // the query of the last one does not change that.
  for (const char* route : {"/main", "/indicator", "/prismark-module?id=notes"}) {
    auto routed = assets.get(route);
    ASSERT_TRUE(routed) << route;
    EXPECT_EQ(routed->bytes, page->bytes) << route;
  }
}

}  // namespace
}  // namespace quarvel::context::testing
