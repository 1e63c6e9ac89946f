// The updater's signatures, and its refusals that come before any request: a loopback
// listener shows that nothing was asked of it. (The updater through the dispatch against an
// https server of the test's own: updater_https_test.cpp.)

#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"
#include "common/testing/loopback_http.h"
#include "shell/plugins/minisign.h"
#include "shell/plugins/ready_made.h"
#include "shell/tests/fixture.h"
#include "shell/tests/minisign_signer.h"

namespace quarvel::shell {
namespace {

// Starts from signatures that hold in both forms, then changes one thing per case, so that each
// error can be traced to the check that raised it.
TEST(Minisign, SignaturesHoldOnlyForTheirFileKeyAndComment) {
  testing::MinisignSigner signer;
  testing::MinisignSigner stranger;
  testing::MinisignSigner impostor;  // another key under the signer's key id
  // Sharing the id gets the impostor past the comparison of key ids, so it must fail on the
  // signature itself; the stranger already fails on the id.
  impostor.take_id_of(signer);
  auto key = minisign::parse_public_key(signer.public_key_config());
  ASSERT_TRUE(key) << key.error();
  EXPECT_FALSE(minisign::is_unset(*key));
  const std::string file = "the new program\n";

  EXPECT_TRUE(minisign::verify(*key, signer.sign(file), file)) << "prehashed";
  EXPECT_TRUE(minisign::verify(*key, signer.sign(file, false), file)) << "legacy";

  std::string forged_comment = signer.sign(file);
  // Both texts are 12 characters, so only the comment's wording changes. The file's own signature
  // stays valid and the comment's signature has to catch the change.
  forged_comment.replace(forged_comment.find("file:quarvel"), 12, "file:evilone");
  struct Case {
    std::string signature;
    std::string data;
    std::string error;
  };
  for (const auto& c : {
           // The data has the signed file's length and differs only in its last byte.
           Case{signer.sign(file), "the new program?", "the signature does not match the file"},
           Case{stranger.sign(file), file, "the file is signed with another key"},
           Case{impostor.sign(file), file, "the signature does not match the file"},
           Case{forged_comment, file, "the trusted comment's signature does not match"},
           Case{"", file, "the signature is not a minisign signature file"},
           Case{"untrusted comment: x\n!!!\ntrusted comment: y\nAAAA\n", file,
                "the signature line is not valid base64"},
       }) {
    auto r = minisign::verify(*key, c.signature, c.data);
    // Must stop the test here, because error() may only be read from a result that failed.
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Unlike the https tests, these need no installed program or certificate: the refusals come first.
// The listener only counts who connects.
class UpdaterRefusalTest : public ::testing::Test {
 protected:
  // Builds the app anew on each call, so one test can try several configurations against the same
  // listener.
  void configure(const std::string& pubkey, const std::string& endpoint) {
    t_.context->set_plugin_config(
        "updater", Json{{"active", true}, {"endpoints", {endpoint}}, {"pubkey", pubkey}});
    Builder builder;
    builder.plugin(*plugins::updater());
    auto built = t_.build(std::move(builder));
    ASSERT_TRUE(built) << built.error();
    t_.open("main");
  }
  std::string check_fails() {
    auto r = t_.driver->invoke_wait("main", "plugin:updater|check", Json::object(),
                                    std::chrono::seconds(20));
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().get<std::string>();
  }

  // The handler does nothing with a request; what the tests use is the port and the number of
  // connections.
  common::testing::LoopbackHttpServer listener_{
      [](const common::testing::HttpRequest&, common::testing::LoopbackHttpServer::Connection&) {}};
  testing::MinisignSigner signer_;
  testing::TestApp t_;
};

TEST_F(UpdaterRefusalTest, ABuildWithoutAKeyRefusesEveryUpdate) {
  ASSERT_TRUE(listener_.ok());
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(listener_.port()) + "/latest";
  // The stand-in key of a build configured without one: a key file whose key is all zeros.
  const std::string raw = std::string("Ed") + std::string(8, '\x5a') + std::string(32, '\0');
  // Encoded twice: the inner base64 holds 2 + 8 + 32 = 42 bytes, and the outer one wraps the whole
  // text of the key file, comment line included.
  configure(common::base64_encode("untrusted comment: minisign public key\n" +
                                  common::base64_encode(raw) + "\n"),
            endpoint);
  EXPECT_EQ(check_fails(),
            "this build has no updater public key; updates cannot be verified and are refused");
  configure("", endpoint);
  EXPECT_EQ(check_fails(), "no public key is configured for updates");
  // Counts over both configurations, since the listener outlives the rebuilt app.
  EXPECT_EQ(listener_.connections(), 0) << "nothing is even asked for";
}

TEST_F(UpdaterRefusalTest, OnlyHttpsReachesTheUpdateService) {
  ASSERT_TRUE(listener_.ok());
  configure(signer_.public_key_config(), listener_.url("/latest"));
  // The listener's URL is plain http. The refusal names that URL, wrapped in the general message
  // about the endpoints.
  EXPECT_EQ(check_fails(), "could not fetch a valid release from the update endpoints: the URL " +
                               listener_.url("/latest") +
                               " is refused: updates are fetched over https only");
  // The scheme is judged before connecting; a refusal after the connection would count 1 here.
  EXPECT_EQ(listener_.connections(), 0);
}

}  // namespace
}  // namespace quarvel::shell
