// The updater's signatures: what minisign::verify takes and what it refuses. (The updater
// through the dispatch, against an https server of the test's own: updater_https_test.cpp.)

#include <gtest/gtest.h>

#include <string>

#include "shell/plugins/minisign.h"
#include "shell/tests/minisign_signer.h"

namespace quarvel::shell {
namespace {

TEST(Minisign, SignaturesHoldOnlyForTheirFileKeyAndComment) {
  testing::MinisignSigner signer;
  testing::MinisignSigner stranger;
  testing::MinisignSigner impostor;  // another key under the signer's key id
  impostor.take_id_of(signer);
  auto key = minisign::parse_public_key(signer.public_key_config());
  ASSERT_TRUE(key) << key.error();
  EXPECT_FALSE(minisign::is_unset(*key));
  const std::string file = "the new program\n";

  EXPECT_TRUE(minisign::verify(*key, signer.sign(file), file)) << "prehashed";
  EXPECT_TRUE(minisign::verify(*key, signer.sign(file, false), file)) << "legacy";

  std::string forged_comment = signer.sign(file);
  forged_comment.replace(forged_comment.find("file:quarvel"), 12, "file:evilone");
  struct Case {
    std::string signature;
    std::string data;
    std::string error;
  };
  for (const auto& c : {
           Case{signer.sign(file), "the new program?", "the signature does not match the file"},
           Case{stranger.sign(file), file, "the file is signed with another key"},
           Case{impostor.sign(file), file, "the signature does not match the file"},
           Case{forged_comment, file, "the trusted comment's signature does not match"},
           Case{"", file, "the signature is not a minisign signature file"},
           Case{"untrusted comment: x\n!!!\ntrusted comment: y\nAAAA\n", file,
                "the signature line is not valid base64"},
       }) {
    auto r = minisign::verify(*key, c.signature, c.data);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace quarvel::shell
