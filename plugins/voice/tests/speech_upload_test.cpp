// The speech-to-text upload against a loopback service: the multipart form and headers it
// sends, and how each kind of answer becomes a text or an error.

#include "plugins/voice/src/speech_upload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "common/testing/temp_dir.h"
#include "plugins/voice/tests/stt_server.h"

namespace quarvel::voice::testing {
namespace {

using namespace std::chrono_literals;

// The defaults for language and rate pass the check, so a test spells out just the value it is
// about. Passing std::nullopt for the language means none at all, which is not the same as an
// empty string.
SpeechTranscriptionStartConfig config(std::string url, std::optional<std::string> language = "en",
                                      std::string rate = "16000") {
  SpeechTranscriptionStartConfig c;
  c.api_url = std::move(url);
  c.language = std::move(language);
  c.sample_rate = std::move(rate);
  return c;
}

// The address is checked first, then the language, then the rate: the row with both "xx" and
// "44100" must report the language. Blank space around the address is ignored, including the wide
// space U+3000, so an address made of nothing else counts as missing. Language and rate must match
// exactly, so " en" and "16000 " are refused with their spaces shown in the text.
TEST(SpeechConfigCheck, FirstFailingCheckInOrder) {
  const std::pair<SpeechTranscriptionStartConfig, std::string> table[] = {
      {config(" \t\u3000"),
       "A speech transcription API URL is required before starting speech input"},
      {config("/v1/transcribe"),
       "The speech transcription API URL is invalid: relative URL without a base"},
      {config("http://"), "The speech transcription API URL is invalid: empty host"},
      {config("http://h:99999/"),
       "The speech transcription API URL is invalid: invalid port number"},
      {config("http://h", "EN"), "The selected speech language is not supported: EN"},
      {config("http://h", " en"), "The selected speech language is not supported:  en"},
      {config("http://h", ""), "The selected speech language is not supported: "},
      {config("http://h", "xx", "44100"), "The selected speech language is not supported: xx"},
      {config("http://h", "en", "44100"),
       "The speech transcription sample rate is not supported: 44100"},
      {config("http://h", "en", "16000 "),
       "The speech transcription sample rate is not supported: 16000 "},
      {config("http://h", "en", "16kHz"),
       "The speech transcription sample rate is not supported: 16kHz"},
  };
  for (const auto& [c, text] : table) {
    auto checked = validate_speech_config(c);
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(checked.error(), text);
  }
  // The check looks at the form of the address and not at its scheme, so ftp passes here and fails
  // later, when the upload is tried.
  for (const auto& ok : {config("  https://stt.example/x  "),
                         config("ftp://h", std::nullopt, "8000"), config("http://h", "pt")})
    EXPECT_TRUE(validate_speech_config(ok)) << ok.api_url;
}

TEST(StatusReason, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_with_reason(200), "200 OK");
  EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
  EXPECT_EQ(status_with_reason(500), "500 Internal Server Error");
  // A code without a standard phrase still gives a complete text.
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

// Each test gets its own loopback service and an audio file on disk. upload() sends that file with
// a given configuration, and the test then looks at the returned text or error and at the requests
// the service kept.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a port there is no service to talk to, so the test ends here and not in a puzzling
    // upload error.
    ASSERT_GT(server_.port(), 0);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // an upload reads it. Binary mode keeps the bytes equal to audio_ on Windows too.
    std::ofstream(audio_path_, std::ios::binary) << audio_;
  }
  // The limit defaults to 10 seconds, far above what a loopback answer needs; the test of the
  // limit passes a short one.
  [[nodiscard]] std::expected<std::string, std::string> upload(
      const SpeechTranscriptionStartConfig& c, std::chrono::milliseconds limit = 10s) {
    return request_transcription(audio_path_.string(), "dictation-1.wav", c,
                                 TranscriptionLimits{limit});
  }

  SttServer server_;
  common::testing::TempDir dir_{"voice-upload"};
  // Members are initialised in the order they are declared, so this has to stay below dir_.
  std::filesystem::path audio_path_ = dir_ / "dictation-1.wav";
  // The explicit length of 12 keeps the zero bytes; without it the string would end after "RIFF".
  // With the 3000 bytes that follow, the file is 3012 bytes long.
  std::string audio_ = std::string("RIFF\0\0\0\0WAVE", 12) + std::string(3000, '\x7f');
};

TEST_F(UploadTest, SendsTheFileRateAndLanguageAsAMultipartForm) {
  // The address has blanks and a line end around it, which must not reach the service, and the
  // rate differs from the helper's default so that a fixed value would be noticed.
  auto c = config("  " + server_.url() + " \n", "en", "8000");
  c.request_headers = {{"Authorization", "Bearer t"}, {"X-Trace", "1"}, {"Content-Type", "text/x"}};
  auto text = upload(c);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello");

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const SttRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/transcribe");
  // header() gives all the values under a name, so comparing with a list of one also shows that
  // the header was not sent twice.
  EXPECT_EQ(r.header("authorization"), std::vector<std::string>{"Bearer t"});
  EXPECT_EQ(r.header("x-trace"), std::vector<std::string>{"1"});
  // The form's own content type stays: an extra entry never replaces it.
  ASSERT_EQ(r.header("content-type").size(), 1u);
  EXPECT_TRUE(r.header("content-type")[0].starts_with("multipart/form-data; boundary="));
  // libcurl can add an Expect header to larger uploads and then wait for the service to agree
  // before it sends the body; none may appear here.
  EXPECT_TRUE(r.header("expect").empty());

  auto parts = parse_form(r);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].file_name, "dictation-1.wav");
  EXPECT_EQ(parts[0].content_type, "audio/wav");
  // The file must arrive byte for byte, including its zero bytes.
  EXPECT_EQ(parts[0].data, audio_);
  EXPECT_EQ(parts[1].name, "sample_rate");
  EXPECT_EQ(parts[1].data, "8000");
  EXPECT_EQ(parts[2].name, "language");
  EXPECT_EQ(parts[2].data, "en");
}

// What reaches the service is the address as the URL parser reads it: the client refuses the
// raw text of some addresses that the check accepts.
TEST_F(UploadTest, TheParsedAddressIsSent) {
  // The parser encodes spaces, turns backslashes into slashes, drops the tab and resolves dot
  // segments: in /v1/./x/../y the "." vanishes and ".." takes back "x", which leaves /v1/y.
  const std::pair<std::string, std::string> cases[] = {
      {"/a b", "/a%20b"},
      {"\\v1\\x", "/v1/x"},
      {"/v1/trans\tcribe", "/v1/transcribe"},
      {"/v1/./x/../y?q=a b", "/v1/y?q=a%20b"},
  };
  for (const auto& [path, target] : cases) {
    auto text = upload(config(server_.url(path)));
    ASSERT_TRUE(text) << path << ": " << text.error();
    // The service keeps the requests of all rows, so the one just made is the last.
    EXPECT_EQ(server_.requests().back().target, target) << path;
  }
}

// libcurl drops a header written "Name:" with nothing after it; an empty value is sent all the
// same. The length stays the form's own.
TEST_F(UploadTest, HeadersWithEmptyValuesAreSent) {
  auto c = config(server_.url());
  // The value of two spaces arrives as an empty one. The false length of 1 must not be used, or
  // the service would take just the first byte of the body.
  c.request_headers = {{"X-Empty", ""}, {"X-Blank", "  "}, {"Content-Length", "1"}};
  ASSERT_TRUE(upload(c));
  const SttRequest r = server_.requests().at(0);
  EXPECT_EQ(r.header("x-empty"), std::vector<std::string>{""});
  EXPECT_EQ(r.header("x-blank"), std::vector<std::string>{""});
  ASSERT_EQ(r.header("content-length").size(), 1u);
  EXPECT_EQ(r.header("content-length")[0], std::to_string(r.body.size()));
}

TEST_F(UploadTest, WithoutALanguageTheFormHasNoLanguagePart) {
  // No language means that the part is absent; an empty language part would be a different
  // request.
  ASSERT_TRUE(upload(config(server_.url(), std::nullopt)));
  auto parts = parse_form(server_.requests().at(0));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].name, "sample_rate");
}

TEST_F(UploadTest, AnswersBecomeTextOrTheRightError) {
  // An expected error that is an empty string is a marker: it stands for a parse failure whose
  // middle part is the JSON decoder's own wording, so the loop compares only the start and the
  // end.
  struct Case {
    int status;
    std::string body;
    std::expected<std::string, std::string> expected;
  };
  const std::string parse = "Failed to parse the speech transcription response: ";
  // A text needs both a 2xx status and success set to true: 201 passes, while 500 with success
  // true is still an error. The service's own message is preferred, but a blank one gives way to
  // the HTTP status. Absent or null content is an empty text and not a failure. Bodies that are
  // not a single clean JSON value, with text after it or a key given twice, are parse errors.
  const Case cases[] = {
      {200, R"({"success":true,"data":{"content":"  two words "}})", "  two words "},
      {200, R"({"success":true})", ""},
      {200, R"({"success":true,"data":null,"extra":{"a":[1]}})", ""},
      {200, R"({"success":true,"data":{"content":null}})", ""},
      {200, R"([true,{"content":"positional"}])", "positional"},
      {200, R"({"success":false})",
       std::unexpected("The speech transcription API returned HTTP 200 OK")},
      {401, R"({"success":false,"error":{"message":"Token expired"}})",
       std::unexpected("Token expired")},
      {401, R"({"success":false,"error":{"message":"  "}})",
       std::unexpected("The speech transcription API returned HTTP 401 Unauthorized")},
      {201, R"({"success":true,"data":{"content":"created"}})", "created"},
      {500, R"({"success":true,"data":{"content":"x"}})",
       std::unexpected("The speech transcription API returned HTTP 500 Internal Server Error")},
      {502, "<html><body>Bad gateway</body></html>", std::unexpected(std::string())},
      {500, R"({"error":{"message":"down"}})",
       std::unexpected(
           parse + "missing field `success`. Raw response: " + R"({"error":{"message":"down"}})")},
      {200, R"({"success":"yes"})",
       std::unexpected(parse + R"(invalid type: string "yes", expected a boolean. Raw response: )" +
                       R"({"success":"yes"})")},
      {200, R"({"success":true,"data":{"content":5}})",
       std::unexpected(parse + "invalid type: integer `5`, expected a string. Raw response: " +
                       R"({"success":true,"data":{"content":5}})")},
      {200, R"({"success":true} x)", std::unexpected(std::string())},
      {200, R"({"success":true,"success":false})", std::unexpected(std::string())},
  };
  for (const auto& c : cases) {
    // Replaces the answer of the row before, so each upload meets its own status and body.
    server_.reply(SttReply{.status = c.status, .body = c.body});
    auto got = upload(config(server_.url()));
    if (c.expected) {
      ASSERT_TRUE(got) << c.body << " -> " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.body;
    } else if (c.expected.error().empty()) {
      // The decoder's own text: only its frame is fixed.
      ASSERT_FALSE(got) << c.body;
      EXPECT_TRUE(got.error().starts_with(parse)) << got.error();
      // The raw body is quoted in full at the end, so whoever reads the error can see what the
      // service really sent.
      EXPECT_TRUE(got.error().ends_with(". Raw response: " + c.body)) << got.error();
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

TEST_F(UploadTest, BodiesAreDecodedByTheirCharset) {
  // In ISO-8859-1 the single byte E9 is é, so the declared charset has to be applied before the
  // body is read as JSON.
  server_.reply(SttReply{.content_type = "application/json; charset=ISO-8859-1",
                         .body = "{\"success\":true,\"data\":{\"content\":\"caf\xe9\"}}"});
  EXPECT_EQ(upload(config(server_.url())), "caf\u00e9");
  // The byte FF cannot occur in UTF-8. It becomes the replacement character U+FFFD and the rest of
  // the answer is still used.
  server_.reply(SttReply{.body = "{\"success\":true,\"data\":{\"content\":\"a\xff\"}}"});
  EXPECT_EQ(upload(config(server_.url())), "a\ufffd");
}

TEST_F(UploadTest, FailuresBeforeAnyAnswer) {
  auto bad_name = config(server_.url());
  // A header name may not contain a space, so the request cannot even be built.
  bad_name.request_headers = {{"X Bad", "v"}};
  auto got = upload(bad_name);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Failed to call the speech transcription API: "))
      << got.error();
  auto bad_value = config(server_.url());
  // A line break inside a value would end the header and begin another one, so the upload is
  // refused.
  bad_value.request_headers = {{"X-Injected", "a\r\nX-Other: b"}};
  EXPECT_FALSE(upload(bad_value));
  EXPECT_EQ(server_.connections(), 0u);  // nothing reached the service

  // The upload checks the configuration itself, and the text arrives without the prefix used for
  // failed calls.
  EXPECT_EQ(upload(config("")), std::unexpected(std::string(
                                    "A speech transcription API URL is required before starting "
                                    "speech input")));
  // The address is good here, so the missing file is the sole reason to fail.
  got = request_transcription((dir_ / "missing.wav").string(), "m.wav", config(server_.url()));
  // The system's own text for a missing file: code 2 on both systems (ENOENT, and
  // ERROR_FILE_NOT_FOUND on Windows).
  EXPECT_EQ(got, std::unexpected("Failed to read the recorded audio file: " +
                                 std::error_code(2, std::system_category()).message()));
  // The configuration check accepts this scheme, but the client does not, so the failure appears
  // as a failed call.
  got = upload(config("ftp://127.0.0.1:1/x"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Failed to call the speech transcription API: "));
}

TEST_F(UploadTest, ASilentServiceRunsIntoTheLimit) {
  // The service takes the request and never answers, which leaves the time limit as the way out.
  server_.reply(SttReply{.silent = true});
  const auto before = std::chrono::steady_clock::now();
  auto got = upload(config(server_.url()), 300ms);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Failed to call the speech transcription API: operation timed out");
  // Generous for a slow machine, yet well below the default of 10 seconds, so passing shows that
  // the 300 ms limit was the one applied.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(server_.requests().size(), 1u);  // the upload itself arrived
}

TEST_F(UploadTest, RedirectsKeepExtraHeadersOnTheirOwnHost) {
  // The chain runs from /old to /new on the first service and from there to /final on this second
  // one, so one upload meets both a redirect within a host and one that leaves it.
  SttServer other;
  other.reply(SttReply{.body = R"({"success":true,"data":{"content":"moved"}})"});
  server_.reply_at("/old", SttReply{.status = 307, .body = "", .location = server_.url("/new")});
  server_.reply_at("/new", SttReply{.status = 302, .body = "", .location = other.url("/final")});
  auto c = config(server_.url("/old"));
  c.request_headers = {{"Authorization", "Bearer secret"}};
  EXPECT_EQ(upload(c), "moved");
  auto here = server_.requests();
  // Both the original request and the first redirect reached the first service.
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here[1].method, "POST");  // 307 repeats the upload
  EXPECT_EQ(here[1].header("authorization"), std::vector<std::string>{"Bearer secret"});
  auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  // After a 302 the client goes on with a plain GET, so the audio is not sent to the second
  // service.
  EXPECT_EQ(there[0].method, "GET");
  // The extra headers may hold credentials meant for the configured service, so they must not
  // follow a redirect to another one.
  EXPECT_TRUE(there[0].header("authorization").empty());
}

}  // namespace
}  // namespace quarvel::voice::testing
