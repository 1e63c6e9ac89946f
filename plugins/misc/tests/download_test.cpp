// Downloads against a loopback HTTP server: progress messages, the temporary file, statuses,
// redirects and their checks, stalls, and what the log may show.

#include "plugins/misc/src/download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/loopback_http.h"
#include "common/testing/temp_dir.h"
#include "common/text.h"
#include "log/testing/captured_log.h"
#include "platform/path_text.h"

namespace quarvel::misc {
namespace {

namespace fs = std::filesystem;
using common::testing::HttpRequest;
using common::testing::LoopbackHttpServer;
using Connection = LoopbackHttpServer::Connection;
using Handler = std::function<void(const HttpRequest&, Connection&)>;

// Reads in binary mode, so bytes compare exactly on each system. A file that cannot be opened
// gives an empty string, just as an empty file does; a test that has to tell the two apart needs
// fs::exists as well.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directory order is unspecified, so the names are sorted before they are compared. Everything in
// the folder is listed, which is how a temporary file left behind would show up.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DownloadPercentage, RoundsHalvesAwayAndNeverPassesAHundred) {
  // Each case is bytes done, total and expected percentage. A total of 0 means the size is unknown
  // and gives -1 whatever has arrived. 1 of 3 is 33.3 and goes down to 33, 2 of 3 is 66.7 and goes
  // up to 67, and 20 of 10 would be 200 but is held at 100.
  const std::tuple<std::uint64_t, std::uint64_t, int> cases[] = {
      {0, 0, -1}, {5, 0, -1}, {0, 10, 0},    {1, 200, 1},  // 0.5 rounds up
      {1, 3, 33}, {2, 3, 67}, {10, 10, 100}, {20, 10, 100}};
  for (const auto& [done, total, pct] : cases)
    EXPECT_EQ(download_percentage(done, total), pct) << done << "/" << total;
}

TEST(ContentLength, ReadsOnlyPlainDecimalSizes) {
  // Blanks around the number and a leading plus are accepted; text that is otherwise not all
  // digits gives 0, the same answer as for a size nobody knows. The two long numbers sit on either
  // side of the 64-bit limit: the largest value is kept, and one more gives 0 instead of wrapping
  // round.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"42", 42},
      {"+42", 42},
      {" 42\t", 42},
      {"4 2", 0},
      {"-1", 0},
      {"0x10", 0},
      {"", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
      {"4\xC3\xA9", 0}};
  for (const auto& [text, size] : cases) EXPECT_EQ(parse_content_length(text), size) << text;
}

class DownloadTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test asks for a URL of a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  // Runs one download and keeps its progress in messages_. The list is not emptied between calls,
  // so a test that checks the messages of a second download must clear it first.
  std::expected<std::string, std::string> get(
      const std::string& path, const fs::path& target,
      const std::optional<std::map<std::string, std::string>>& headers = std::nullopt,
      DownloadLimits limits = {}) {
    return download_file(
        server_.url(path), target.string(), headers,
        [this](const DownloadProgress& p) { messages_.push_back(p); }, limits);
  }

  // The server's callback looks this up at each request, so a test can set it after the server has
  // started, but must do so before its first get(). It is declared ahead of server_ and is
  // therefore destroyed after it, which keeps it valid for as long as the server exists.
  Handler handler_;
  LoopbackHttpServer server_{[this](const HttpRequest& r, Connection& c) { handler_(r, c); }};
  common::testing::TempDir dir_{"quarvel-download"};
  std::vector<DownloadProgress> messages_;
};

TEST_F(DownloadTest, AKnownSizeReportsEachPercentageOnceAndMovesTheFileIntoPlace) {
  const std::string body(1000, 'b');
  handler_ = [&](const HttpRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n");
    // Four pieces of 250 bytes with a pause after each let the client see about 25, 50, 75 and 100
    // percent. How the reads really split is up to the network, so the checks below ask for an
    // order and not for an exact list.
    for (int i = 0; i < 4; ++i) {  // arrives in pieces, so several percentages are seen
      c.send(body.substr(static_cast<std::size_t>(i) * 250, 250));
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  };
  fs::create_directories(dir_ / "d");
  std::ofstream(dir_ / "d" / "a.bin") << "old content";
  // This file occupies the target's name plus ".temp". The download has to leave it as it is, put
  // its own bytes elsewhere until they are complete, and leave no third entry in the folder.
  std::ofstream(dir_ / "d" / "a.bin.temp") << "the user's own file";
  const fs::path target = dir_ / "d" / "a.bin";
  ASSERT_EQ(get("/a.bin", target), target.string());
  EXPECT_EQ(read(target), body);
  EXPECT_EQ(read(dir_ / "d" / "a.bin.temp"), "the user's own file");
  EXPECT_EQ(entries(dir_ / "d"), (std::vector<std::string>{"a.bin", "a.bin.temp"}));

  ASSERT_GE(messages_.size(), 3u);
  EXPECT_EQ(messages_.front(), (DownloadProgress{0, 1000, 0}));
  EXPECT_EQ(messages_.back(), (DownloadProgress{1000, 1000, 100}));
  // The first and last messages are checked above and stay out of this loop, because the closing
  // 100 may repeat the percentage of the last piece.
  for (std::size_t i = 1; i + 1 < messages_.size(); ++i) {
    EXPECT_EQ(messages_[i].total, 1000u);
    EXPECT_EQ(messages_[i].progress, download_percentage(messages_[i].downloaded, 1000));
    // The first message from the body may still say 0 like the opening one: 3 of 1000 bytes round
    // to 0. From the second on, each percentage must be higher than the one before, so none is
    // reported twice.
    if (i > 1) {
      EXPECT_GT(messages_[i].progress, messages_[i - 1].progress);
    }
  }
  const auto requests = server_.requests();
  // No headers were passed to get(), so this Accept value comes from the downloader itself.
  EXPECT_EQ(requests.at(0).header("Accept"), "*/*") << requests.at(0).headers.size();
}

TEST_F(DownloadTest, UnknownAndEmptyBodiesGiveOnlyTheFirstAndLastMessages) {
  // Without a length, the closing of the connection marks the end of the body, and the total stays
  // 0 in both messages. An announced length of 0 looks the same to the receiver of the messages,
  // except that no bytes are counted.
  handler_ = [](const HttpRequest& r, Connection& c) {
    if (r.target == "/unknown")
      c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(3000, 'u'));
    else
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  ASSERT_TRUE(get("/unknown", dir_ / "u").has_value());
  // The -1 that download_percentage gives for an unknown total never reaches the caller: the start
  // says 0 and the end says 100, with nothing between them.
  EXPECT_EQ(messages_, (std::vector<DownloadProgress>{{0, 0, 0}, {3000, 0, 100}}));
  messages_.clear();
  ASSERT_TRUE(get("/empty", dir_ / "e").has_value());
  EXPECT_EQ(messages_, (std::vector<DownloadProgress>{{0, 0, 0}, {0, 0, 100}}));
  // An empty body still has to produce its file, so success means that the target exists.
  EXPECT_TRUE(fs::exists(dir_ / "e"));
  EXPECT_EQ(fs::file_size(dir_ / "e"), 0u);
}

TEST_F(DownloadTest, MoreBytesThanAnnouncedStopAtAHundred) {
  // Chunked framing wins over the announced length, so all 20 bytes arrive.
  handler_ = [](const HttpRequest&, Connection& c) {
    // The chunk size is hexadecimal, so 14 announces 20 bytes against a Content-Length of 10. The
    // last message therefore carries 20 of 10, and its percentage must stop at 100.
    c.send(
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n14\r\n01234567890123456789\r\n0\r\n\r\n");
  };
  ASSERT_TRUE(get("/more", dir_ / "m").has_value());
  for (const auto& m : messages_) EXPECT_LE(m.progress, 100);
  EXPECT_EQ(messages_.back(), (DownloadProgress{20, 10, 100}));
}

TEST_F(DownloadTest, StatusesOutsideTwoHundredsFailBeforeAnyFileIsMade) {
  handler_ = [](const HttpRequest& r, Connection& c) {
    // A 304 is in the three hundreds but names no place to go to, so it has to end as an error
    // like the 404 and not as a redirect.
    const std::string status = r.target == "/missing" ? "404 Not Found" : "304 Not Modified";
    c.send("HTTP/1.1 " + status + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nnope!");
  };
  EXPECT_EQ(get("/missing", dir_ / "new" / "f"),
            std::unexpected(std::string("Download failed: HTTP 404 Not Found")));
  EXPECT_EQ(get("/cached", dir_ / "new" / "f"),
            std::unexpected(std::string("Download failed: HTTP 304 Not Modified")));
  // Not even the opening message is sent, because the status is judged before progress starts.
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(fs::is_directory(dir_ / "new"));  // the parent was made first
  EXPECT_TRUE(entries(dir_ / "new").empty());
}

TEST_F(DownloadTest, ABadHeaderOrSchemeSendsNothing) {
  // The handler would answer 200, so a request that slipped through would not fail by accident for
  // lack of a reply.
  handler_ = [](const HttpRequest&, Connection& c) { c.send("HTTP/1.1 200 OK\r\n\r\n"); };
  auto bad_name = get("/x", dir_ / "f", std::map<std::string, std::string>{{"bad name", "v"}});
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_TRUE(bad_name.error().starts_with("Request failed: builder error")) << bad_name.error();
  // A line break inside a value would end the header and start a second one, X-Injected, so the
  // value has to be refused as a whole.
  auto bad_value =
      get("/x", dir_ / "f", std::map<std::string, std::string>{{"X-A", "v\r\nX-Injected: 1"}});
  ASSERT_FALSE(bad_value.has_value());
  auto file_url = download_file("file:///etc/hostname", (dir_ / "f").string(), std::nullopt, {});
  ASSERT_FALSE(file_url.has_value());
  EXPECT_TRUE(file_url.error().starts_with("Request failed: ")) << file_url.error();
  // The count covers all three attempts: each was turned down before a connection was opened.
  EXPECT_EQ(server_.connections(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "f"));
}

TEST_F(DownloadTest, RedirectsAreFollowedCheckedAndBounded) {
  // This second server listens on its own port, which makes it another origin than server_ and
  // shows what happens to credentials on the way there.
  LoopbackHttpServer other([](const HttpRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nthere");
  });
  handler_ = [&](const HttpRequest& r, Connection& c) {
    // Each redirect carries a body of its own, "skip", which must not end up in the target file.
    auto redirect = [&](const std::string& to) {
      c.send("HTTP/1.1 302 Found\r\nLocation: " + to +
             "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nskip");
    };
    if (r.target == "/same") return redirect("/final");
    if (r.target == "/other") return redirect(other.url("/x"));
    if (r.target == "/file") return redirect("file:///etc/passwd");
    // The path never settles on an answer: "/loop" has 5 characters and leads to "/loop5", that
    // has 6 and leads to "/loop6", which then leads to itself until the limit on redirects ends
    // it.
    if (r.target.starts_with("/loop")) return redirect("/loop" + std::to_string(r.target.size()));
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nhere");
  };
  const std::map<std::string, std::string> secret{{"Authorization", "Bearer t"}};
  auto same = get("/same", dir_ / "same", secret);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(read(dir_ / "same"), "here");
  // The last request is the one for /final, so the header was sent again after a redirect within
  // the same origin.
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer t");

  ASSERT_TRUE(get("/other", dir_ / "other", secret).has_value());
  EXPECT_EQ(read(dir_ / "other"), "there");
  ASSERT_EQ(other.requests().size(), 1u);
  // The token was meant for the first server only, so it must be gone once the redirect leaves
  // that origin.
  EXPECT_FALSE(other.requests()[0].header("Authorization").has_value());

  auto to_file = get("/file", dir_ / "file");
  ASSERT_FALSE(to_file.has_value());
  EXPECT_TRUE(to_file.error().starts_with("Request failed: error following redirect"))
      << to_file.error();
  auto looping = get("/loop", dir_ / "loop");
  ASSERT_FALSE(looping.has_value());
  EXPECT_NE(looping.error().find("too many redirects"), std::string::npos) << looping.error();
  // The refused redirect and the loop leave neither a target nor a temporary file; only the two
  // downloads that succeeded are here.
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"other", "same"}));
}

TEST_F(DownloadTest, AStalledBodyFailsAndLeavesTheTargetAlone) {
  handler_ = [](const HttpRequest&, Connection& c) {
    // The header promises 100 bytes, 4 arrive, and the connection then stays open in silence. Only
    // a time limit can end this, and the 200 milliseconds passed below keep the wait short.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
    c.stall();
  };
  std::ofstream(dir_ / "keep") << "previous";
  auto stalled = get("/slow", dir_ / "keep", std::nullopt, {std::chrono::milliseconds(200), 10});
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().starts_with("Download stream error: ")) << stalled.error();
  // The old content survives because the target is replaced only once a body is complete.
  EXPECT_EQ(read(dir_ / "keep"), "previous");
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"keep"});  // no temporary file left
}

TEST_F(DownloadTest, LogsAndErrorsShowTheUrlWithoutItsSecrets) {
  auto capture = log::testing::CapturedLog::global();
  // Records from before are taken out first, so that the count of one below belongs to this
  // download alone. Without a capture the log checks are skipped and the rest of the test still
  // runs.
  if (capture) capture->take_records("");
  handler_ = [](const HttpRequest& r, Connection& c) {
    if (r.target.starts_with("/ok"))
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  };
  // The secrets sit in two places, the user and password before the host and the query after the
  // path. The expected log line is built from server_.url("/ok"), so both have to be gone from it.
  const std::string signed_url =
      "http://user:pw@127.0.0.1:" + std::to_string(server_.port()) + "/ok?sig=SECRET";
  ASSERT_TRUE(download_file(signed_url, (dir_ / "s").string(), std::nullopt, {}).has_value());
  if (capture) {
    auto records = capture->take_records("quarvel_misc::commands");
    ASSERT_EQ(records.size(), 1u);
    // The log writes a backslash (Windows' separator) doubled, as it writes every one.
    EXPECT_EQ(records[0].message, "Download completed: " + server_.url("/ok") + " -> " +
                                      common::escape_control(platform::utf8_from_path(dir_ / "s")));
  }
  // The server hangs up without an answer.
  auto failed =
      download_file(server_.url("/gone?token=SECRET"), (dir_ / "g").string(), std::nullopt, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().find("SECRET"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace quarvel::misc
