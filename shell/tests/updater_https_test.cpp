// The updater through the shell's dispatch, against an https server of the test's own (its
// certificate the only one trusted) and a stand-in installed program in a private folder. The
// server is OpenSSL's, which only the Linux build has.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/temp_dir.h"
#include "platform/environment.h"
#include "shell/plugins/ready_made.h"
#include "shell/tests/fixture.h"
#include "shell/tests/https_server.h"
#include "shell/tests/minisign_signer.h"

namespace quarvel::shell {
namespace {

namespace fs = std::filesystem;

// Reads the bytes as they are, so a downloaded program can be compared exactly. A file that can't
// be opened yields an empty string, which makes the caller's comparison fail instead of stopping
// the test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own server, signing key, program file and app. A test normally states a
// release with offer(), asks for it through call("check"), and passes the "rid" from that answer
// to the download and install commands. The verdict comes from the bytes of program_ and the names
// beside it.
class UpdaterTest : public ::testing::Test {
 protected:
  // The server must be up first, because its certificate file and its URLs go into the environment
  // and the plugin's configuration. set_env's result tests true on failure, hence ASSERT_FALSE.
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    program_ = dir_ / "bin" / "quarvel";
    fs::create_directories(program_.parent_path());
    std::ofstream(program_, std::ios::binary) << "old program";
    // The install test compares the replaced program's mode with this one.
    fs::permissions(program_, fs::perms(0755));
    ASSERT_FALSE(platform::set_env("QUARVEL_UPDATER_TEST_CA_FILE", server_.ca_file()));
    ASSERT_FALSE(platform::set_env("QUARVEL_UPDATER_TEST_PROGRAM", program_.string()));
    configure(signer_.public_key_config());
  }
  // The environment belongs to the whole process, so a variable left set would reach the next test
  // run in it. The byte limit is removed here too, because a failed ASSERT leaves its test before
  // that test's own clean-up.
  void TearDown() override {
    (void)platform::unset_env("QUARVEL_UPDATER_TEST_CA_FILE");
    (void)platform::unset_env("QUARVEL_UPDATER_TEST_PROGRAM");
    (void)platform::unset_env("QUARVEL_UPDATER_TEST_MAX_BYTES");
  }

  // Sets the plugin's configuration, then builds the app with the plugin and opens "main". A test
  // may call it again to go on with another key or endpoint. An ASSERT that fails in here ends
  // only this helper, not the test that called it.
  void configure(std::string pubkey, std::string endpoint = "") {
    // The placeholders are passed on unfilled; the updater replaces them for each request, for
    // example `{{target}}` with linux.
    if (endpoint.empty())
      endpoint = server_.url(
          "/api/v1/updates/latest?target={{target}}&arch={{arch}}"
          "&current_version={{current_version}}");
    t_.context->set_plugin_config("updater", Json{{"active", true},
                                                  {"dialog", true},
                                                  {"endpoints", {endpoint}},
                                                  {"pubkey", std::move(pubkey)}});
    Builder builder;
    builder.plugin(*plugins::updater());
    auto built = t_.build(std::move(builder));
    ASSERT_TRUE(built) << built.error();
    t_.open("main");
  }

  // Offers `program` as version 9.1.0 with `signature` (none: unsigned).
  void offer(const std::string& program, std::optional<std::string> signature,
             std::string version = "9.1.0") {
    // The program is served under this one path whatever `version` says, so another version
    // changes only the release document.
    server_.answer("/files/quarvel-9.1.0", {200, program});
    Json release = {{"version", version},
                    {"notes", "Faster."},
                    {"pub_date", "2026-12-01T10:00:00Z"},
                    {"url", server_.url("/files/quarvel-9.1.0")}};
    // The field carries the base64 of the whole signature file's text. Without a signature the key
    // is left out altogether.
    if (signature) release["signature"] = common::base64_encode(*signature);
    server_.answer("/api/v1/updates/latest", {200, release.dump()});
  }

  InvokeResult call(const std::string& command, Json args = Json::object()) {
    return t_.driver->invoke_wait("main", "plugin:updater|" + command, std::move(args),
                                  std::chrono::seconds(20));
  }
  // Returns the error's text for a command that must fail. If it succeeds, the failure is recorded
  // and an empty string returned, so the test goes on and the caller's comparison fails as well.
  std::string fails(const std::string& command, Json args = Json::object()) {
    auto r = call(command, std::move(args));
    EXPECT_FALSE(r) << command;
    return r ? std::string() : r.error().get<std::string>();
  }
  Json check_finds_update() {
    auto r = call("check");
    // The streamed message is evaluated only when the expectation fails, so error() is not reached
    // on a result that holds a value.
    EXPECT_TRUE(r) << r.error().dump();
    // A check that finds nothing newer also succeeds, with null, so success alone doesn't prove
    // that an update was found.
    EXPECT_TRUE(r && r->is_object()) << (r ? r->dump() : "");
    return r ? *r : Json();
  }
  // The files beside the program: nothing but the program, whatever happened.
  std::vector<std::string> beside_program() const {
    // Directory order is unspecified, which doesn't matter here because callers compare with a
    // list of one name.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(program_.parent_path()))
      names.push_back(e.path().filename().string());
    return names;
  }

  // The folder is declared before the server because the server is constructed from its path; it
  // is also destroyed after it.
  common::testing::TempDir dir_{"updater-test"};
  testing::HttpsServer server_{dir_.path()};
  testing::MinisignSigner signer_;
  fs::path program_;
  testing::TestApp t_;
};

TEST_F(UpdaterTest, SignedUpdateIsDownloadedWithProgressAndInstalledInPlace) {
  const std::string program(200'000, 'N');
  offer(program, signer_.sign(program));
  const Json update = check_finds_update();
  EXPECT_EQ(update["version"], "9.1.0");
  EXPECT_EQ(update["currentVersion"], "0.0.0");
  EXPECT_EQ(update["body"], "Faster.");
  EXPECT_EQ(update["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(update["rawJson"]["version"], "9.1.0");
  ASSERT_FALSE(server_.targets().empty());
  // The placeholders arrive filled in. The expected text holds for a Linux x86_64 build.
  EXPECT_EQ(server_.targets()[0],
            "/api/v1/updates/latest?target=linux&arch=x86_64&current_version=0.0.0");

  // The channel is passed as an object holding its number; the events sent to it are read back
  // below under the same number, 3.
  auto installed = call("download_and_install",
                        {{"rid", update["rid"]}, {"onEvent", {{"__quarvelChannel", 3}}}});
  ASSERT_TRUE(installed) << installed.error().dump();
  EXPECT_EQ(read_file(program_), program);
  // The new file must have the old one's 0755, or it could not be started. The mask leaves the
  // set-id and sticky bits out of the comparison.
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(beside_program(), std::vector<std::string>{"quarvel"});

  // The command's answer may come before the last channel messages are delivered, so the loop is
  // turned until "Finished" is the latest one.
  t_.driver->pump_until([&] {
    auto m = t_.driver->channel_messages("main", 3);
    return !m.empty() && m.back()["event"] == "Finished";
  });
  auto events = t_.driver->channel_messages("main", 3);
  // At least one "Started", one "Progress" and one "Finished"; the number of chunks is left open.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(),
            (Json{{"event", "Started"}, {"data", {{"contentLength", program.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  std::size_t total = 0;
  // Visits the events between the first and the last: with five events, indexes 1 to 3.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress");
    total += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, program.size());
}

TEST_F(UpdaterTest, DownloadThenInstallAreSeparateSteps) {
  const std::string program = "new program, legacy signature";
  // The false asks the signer for the legacy form rather than the prehashed one, so both forms are
  // installed by some test.
  offer(program, signer_.sign(program, false));
  const Json rid = check_finds_update()["rid"];
  // The refused install leaves the rid usable: the same one is downloaded and installed next.
  EXPECT_EQ(fails("install", {{"rid", rid}}), "the update 9.1.0 has not been downloaded");
  ASSERT_TRUE(call("download", {{"rid", rid}}));
  EXPECT_EQ(read_file(program_), "old program") << "download alone installs nothing";
  ASSERT_TRUE(call("install", {{"rid", rid}}));
  EXPECT_EQ(read_file(program_), program);
}

TEST_F(UpdaterTest, WronglySignedUpdatesAreRefusedAndNothingIsInstalled) {
  testing::MinisignSigner stranger;
  const std::string program = "a program someone else signed";
  struct Case {
    std::string signature;
    std::string error;
  };
  // One signature from another key, one from the right key over other bytes, and one that can't be
  // parsed. The check accepts all three, since the signature is only judged against the file once
  // that is downloaded.
  for (const auto& c :
       {Case{stranger.sign(program), "the file is signed with another key"},
        Case{signer_.sign("another file"), "the signature does not match the file"},
        Case{"not a signature", "the signature is not a minisign signature file"}}) {
    offer(program, c.signature);
    const Json rid = check_finds_update()["rid"];
    EXPECT_EQ(fails("download_and_install", {{"rid", rid}}),
              "the update 9.1.0 is refused: " + c.error);
    // Refused bytes must not be kept under the rid, or a separate install could still put them in
    // place.
    EXPECT_EQ(fails("install", {{"rid", rid}}), "the update 9.1.0 has not been downloaded");
    EXPECT_EQ(read_file(program_), "old program");
    EXPECT_EQ(beside_program(), std::vector<std::string>{"quarvel"});
  }
}

TEST_F(UpdaterTest, AFailedDownloadReportsNoProgressAndKeepsNothing) {
  const std::string program = "never served";
  offer(program, signer_.sign(program));
  const Json rid = check_finds_update()["rid"];
  // The answer is replaced after the check, so the release itself is accepted and only the file's
  // request fails.
  server_.answer("/files/quarvel-9.1.0", {404, "no such file here"});
  EXPECT_EQ(fails("download", {{"rid", rid}, {"onEvent", {{"__quarvelChannel", 4}}}}),
            "the update's download answered 404");
  // Delivers whatever is waiting; without it an empty channel could just mean undelivered
  // messages.
  t_.driver->pump();
  EXPECT_TRUE(t_.driver->channel_messages("main", 4).empty());
  EXPECT_EQ(fails("install", {{"rid", rid}}), "the update 9.1.0 has not been downloaded");
  EXPECT_EQ(read_file(program_), "old program");
}

TEST_F(UpdaterTest, DownloadsOverTheirCeilingAreRefusedAndNothingIsKept) {
  ASSERT_FALSE(platform::set_env("QUARVEL_UPDATER_TEST_MAX_BYTES", "1000"));
  // Exactly the limit: 1000 bytes pass, and the 1001 bytes below are refused.
  const std::string fits(1000, 'F');
  offer(fits, signer_.sign(fits));
  ASSERT_TRUE(call("download_and_install", {{"rid", check_finds_update()["rid"]}}));
  EXPECT_EQ(read_file(program_), fits);

  const std::string program(1001, 'B');
  offer(program, signer_.sign(program));
  const Json rid = check_finds_update()["rid"];
  EXPECT_EQ(fails("download_and_install", {{"rid", rid}}),
            "the download from " + server_.url("/files/quarvel-9.1.0") +
                " is larger than the limit of 1000 bytes");
  EXPECT_EQ(fails("install", {{"rid", rid}}), "the update 9.1.0 has not been downloaded");
  // The program is still the one installed by the first half of the test, not "old program".
  EXPECT_EQ(read_file(program_), fits);
  EXPECT_EQ(beside_program(), std::vector<std::string>{"quarvel"});
  (void)platform::unset_env("QUARVEL_UPDATER_TEST_MAX_BYTES");

  // The release document has a ceiling of its own, far below a program's.
  Json release = {{"version", "9.2.0"},
                  {"notes", std::string(5 << 20, 'n')},
                  {"url", server_.url("/files/quarvel-9.1.0")},
                  {"signature", common::base64_encode(signer_.sign(program))}};
  // The notes alone are 5 x 1048576 = 5242880 bytes, above the 4194304 allowed, so the check fails
  // on size although the document is otherwise well formed.
  server_.answer("/api/v1/updates/latest", {200, release.dump()});
  const std::string got = fails("check");
  EXPECT_NE(got.find("is larger than the limit of 4194304 bytes"), std::string::npos) << got;
}

TEST_F(UpdaterTest, UnsignedUpdatesAreRefusedAtTheCheck) {
  // The refusal comes from the check itself, so a page never gets a rid for such a release.
  offer("an unsigned program", std::nullopt);
  EXPECT_EQ(fails("check"), "the release 9.1.0 is not signed and is refused");
  offer("an unsigned program", "");
  EXPECT_EQ(fails("check"), "the release 9.1.0 is not signed and is refused");
  EXPECT_EQ(read_file(program_), "old program");
}

TEST_F(UpdaterTest, NoUpdateWhenNothingNewerIsOffered) {
  // The server's 204 becomes a successful null, not an error.
  server_.answer("/api/v1/updates/latest", {204, ""});
  EXPECT_EQ(*call("check"), Json(nullptr));
  offer("same", signer_.sign("same"), "0.0.0");
  EXPECT_EQ(*call("check"), Json(nullptr));
  // A pre-release sorts before its release, so 0.0.0-beta.1 is older than the running 0.0.0. The
  // same offer is found once downgrades are allowed.
  offer("older", signer_.sign("older"), "0.0.0-beta.1");
  EXPECT_EQ(*call("check"), Json(nullptr));
  auto downgrade = call("check", {{"allowDowngrades", true}});
  ASSERT_TRUE(downgrade) << downgrade.error().dump();
  EXPECT_EQ((*downgrade)["version"], "0.0.0-beta.1");
}

// The page picks the target, but it stays one value of the endpoint's query or path: it can add
// no query field and reach no other path.
TEST_F(UpdaterTest, ThePagesTargetIsEscapedIntoTheEndpoint) {
  server_.answer("/api/v1/updates/latest", {204, ""});
  // `&`, `=` and `#` become %26, %3D and %23. Unescaped, the target would add a second arch field
  // and cut off the rest of the query.
  EXPECT_EQ(*call("check", {{"target", "x&arch=arm#frag"}}), Json(nullptr));
  ASSERT_FALSE(server_.targets().empty());
  EXPECT_EQ(
      server_.targets().back(),
      "/api/v1/updates/latest?target=x%26arch%3Darm%23frag&arch=x86_64&current_version=0.0.0");

  // Now the target is a path segment: the slash becomes %2F, so the two dots can't climb a level,
  // and the question mark becomes %3F, so no query begins.
  configure(signer_.public_key_config(), server_.url("/api/{{target}}/latest"));
  server_.answer("/api/..%2Fadmin%3Fa/latest", {204, ""});
  EXPECT_EQ(*call("check", {{"target", "../admin?a"}}), Json(nullptr));
  EXPECT_EQ(server_.targets().back(), "/api/..%2Fadmin%3Fa/latest");
}

TEST_F(UpdaterTest, BadReleasesAndEndpointsFailClearly) {
  using A = testing::HttpsServer::Answer;
  for (const auto& [answer, error] : std::vector<std::pair<A, std::string>>{
           {{200, "not json"}, "the release is not a JSON object"},
           // Nested far deeper than any outside JSON may be, behind a release that would pass.
           {{200, R"({"version":"9.0.0","url":"https://x/","signature":"AA==","x":)" +
                      std::string(100'000, '[') + std::string(100'000, ']') + "}"},
            "the release is not a JSON object: nesting deeper than 128 levels"},
           {{200, R"({"version":"nine","url":"https://x/","signature":"AA=="})"},
            "the release's version is invalid"},
           {{200, R"({"version":"9.0.0","signature":"AA=="})"}, "the release has no url"},
           {{200, R"({"version":"9.0.0","platforms":{"windows-x86_64":{}}})"},
            "the release has nothing for the platform linux-x86_64"},
           {{500, "down"},
            "could not fetch a valid release from the update endpoints: the "
            "update endpoint answered 500"}}) {
    server_.answer("/api/v1/updates/latest", answer);
    const std::string got = fails("check");
    // Only the beginning is compared, which leaves room for details after it.
    EXPECT_TRUE(got.starts_with(error)) << got;
  }

  // Only a trusted certificate (and only https: updater_test.cpp).
  (void)platform::unset_env("QUARVEL_UPDATER_TEST_CA_FILE");
  // With the test's certificate file no longer named, the server's certificate isn't trusted, so
  // the request fails before any release is read.
  configure(signer_.public_key_config());
  EXPECT_NE(fails("check").find("error sending request"), std::string::npos);
}

}  // namespace
}  // namespace quarvel::shell
