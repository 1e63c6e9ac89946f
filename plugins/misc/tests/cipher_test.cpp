/*
 * Checks sealing and opening of text under a passphrase, and the MD5 helper. A sealed text is the
 * base64 of a 12-byte nonce, the ciphertext and a 16-byte tag. Opening it decodes, checks the
 * length, authenticates and then checks for UTF-8, and the tests tell these stages apart by their
 * error texts. decrypt_text's error is read through to_string(), while decrypt_string's compares
 * directly with a text.
 */
#include "plugins/misc/src/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/base64.h"
#include "quarvel/build_settings.h"

namespace quarvel::misc {
namespace {

TEST(Cipher, RoundTripsWithFreshNoncesAndTheSealedLength) {
  for (const std::string& plain :
       {std::string(), std::string("hello"), std::string("\xE4\xB8\xAD\xF0\x9F\x98\x80"),
        std::string(1000, 'z')}) {
    auto a = encrypt_text(plain, std::nullopt);
    auto b = encrypt_text(plain, std::nullopt);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // Nonce and tag add 28 bytes, and the + 2 rounds up to whole base64 groups: "hello" gives 33
    // bytes, so 4 * (35 / 3) = 44 characters.
    EXPECT_EQ(a->size(), 4 * ((plain.size() + 28 + 2) / 3));
    EXPECT_EQ(decrypt_text(*a, std::nullopt), plain);
    EXPECT_EQ(decrypt_text(*b, std::nullopt), plain);
  }
  auto empty = encrypt_text("", std::nullopt);
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_TRUE(empty->ends_with("=="));
}

TEST(Cipher, OnlyTheSamePassphraseOpensIt) {
  const std::string rejected = "decryption failed: invalid key or corrupted data";
  auto with_secret = encrypt_text("x", std::string("s3cret"));
  auto with_default = encrypt_text("x", std::nullopt);
  auto with_empty = encrypt_text("x", std::string());
  EXPECT_EQ(decrypt_text(*with_secret, std::string("s3cret")), "x");
  EXPECT_EQ(decrypt_text(*with_secret, std::nullopt).error().to_string(), rejected);
  EXPECT_EQ(decrypt_text(*with_default, std::string("other")).error().to_string(), rejected);
  // Naming the build's passphrase opens what was sealed with nullopt, so nullopt is a shorthand
  // for it and not a separate mode.
  EXPECT_EQ(decrypt_text(*with_default, std::string(build::kCipherPassphrase)), "x");
  EXPECT_EQ(decrypt_text(*with_default, std::string()).error().to_string(), rejected);
  EXPECT_EQ(decrypt_text(*with_empty, std::nullopt).error().to_string(), rejected);
  EXPECT_EQ(decrypt_string(*with_empty, std::string()), "x");
}

TEST(Cipher, AnyFlippedBitIsRejected) {
  auto sealed = common::base64_decode(*encrypt_text("payload", std::nullopt));
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    // Flips one bit in each of the 35 bytes, moving through the bit positions, so nonce,
    // ciphertext and tag are all covered.
    bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
    EXPECT_EQ(decrypt_string(common::base64_encode(bad), std::nullopt).error(),
              "decryption failed: invalid key or corrupted data")
        << "byte " << i;
  }
  // 34 bytes still pass the length check, so it is authentication that has to notice the lost
  // byte.
  std::string truncated = sealed->substr(0, sealed->size() - 1);
  EXPECT_EQ(decrypt_string(common::base64_encode(truncated), std::nullopt).error(),
            "decryption failed: invalid key or corrupted data");
}

TEST(Cipher, MalformedInputIsAnInvalidFormat) {
  auto sealed = *encrypt_text("abcd", std::nullopt);  // 32 bytes: one "=" of padding
  std::string unpadded = sealed.substr(0, sealed.find('='));
  // The line feed lands at offset 8 and is reported by its byte value, 10; line breaks inside the
  // base64 are not skipped.
  std::string broken = sealed.substr(0, 8) + "\n" + sealed.substr(8);
  const std::pair<std::string, std::string> cases[] = {
      {common::base64_encode(std::string(27, 'a')), "invalid format: data too short"},
      {unpadded, "invalid format: Invalid padding"},
      {broken, "invalid format: Invalid symbol 10, offset 8."},
      {"", "invalid format: data too short"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(decrypt_string(text, std::nullopt).error(), error) << text;
  // 28 bytes reach the authentication step.
  EXPECT_EQ(decrypt_string(common::base64_encode(std::string(28, 'a')), std::nullopt).error(),
            "decryption failed: invalid key or corrupted data");
}

// Seals arbitrary bytes the way the agent runtime would, to reach the checks after
// authentication.
std::string seal_raw(const std::string& bytes, const std::string& passphrase) {
  unsigned char key[32];
  unsigned int key_len = 0;
  // The key is the passphrase's SHA-256, whose 32 bytes are just what AES-256 takes.
  EVP_Digest(passphrase.data(), passphrase.size(), key, &key_len, EVP_sha256(), nullptr);
  // The fill also sets the nonce: its twelve 0x01 bytes stay as they are, while ciphertext and tag
  // overwrite the rest.
  std::string out(12 + bytes.size() + 16, '\x01');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, p);
  EVP_EncryptUpdate(ctx, p + 12, &len, reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
  // GCM writes no further bytes here, but the tag can be read only after this call.
  EVP_EncryptFinal_ex(ctx, p + 12 + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, p + 12 + bytes.size());
  EVP_CIPHER_CTX_free(ctx);
  return common::base64_encode(out);
}

TEST(Cipher, AuthenticBytesThatAreNotUtf8AreAnInvalidFormat) {
  // Shows first that seal_raw matches the real format; otherwise the errors below could come from
  // authentication instead of the UTF-8 check.
  EXPECT_EQ(decrypt_text(seal_raw("ok", "pw"), std::string("pw")), "ok");
  EXPECT_EQ(decrypt_string(seal_raw("ab\xFFz", "pw"), std::string("pw")).error(),
            "invalid format: invalid utf-8 sequence of 1 bytes from index 2");
  // 0xE4 opens a three-byte sequence and only two bytes are left, so this is reported as
  // incomplete, unlike 0xFF above, which cannot start a sequence.
  EXPECT_EQ(decrypt_string(seal_raw("abc\xE4\xB8", "pw"), std::string("pw")).error(),
            "invalid format: incomplete utf-8 byte sequence from index 3");
}

// The digest is lower-case hex over the text's bytes. The 80-digit input is longer than MD5's
// 64-byte block, so it also covers carrying state from one block to the next.
TEST(Md5, KnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"\xE4\xB8\xAD", "aed1dfbc31703955e64806b799b67645"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(md5_hash(in), out) << in;
}

}  // namespace
}  // namespace quarvel::misc
