/*
 * Checks digests, AES-256-GCM, random bytes and constant-time comparison, partly against fixed
 * vectors and partly by round trips and deliberate damage. Vectors are written as hex, so small
 * helpers turn them into bytes on the way in and turn results back into hex on the way out, which
 * keeps a failure readable. Sealed data is one string, ciphertext first and tag last, and the
 * tests rely on that layout when they join expected values or choose bytes to alter.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::platform {
namespace {

std::string crypto_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    // The high half comes first and a leading zero is kept, so 0x0a gives "0a".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Plain char may be signed. Read as unsigned, 0xd4 shifts to 13; as a negative value it would
// index before the start of the digit table.
std::string crypto_hex(std::string_view bytes) {
  return crypto_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

template <std::size_t N>
std::string crypto_hex(const std::array<unsigned char, N>& bytes) {
  return crypto_hex(bytes.data(), N);
}

std::string crypto_unhex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time, so "cafe" gives 0xca and 0xfe. A lone last digit is dropped, and a
  // pair such as "zz" makes stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

template <std::size_t N>
std::array<unsigned char, N> crypto_array(std::string_view hex) {
  const std::string bytes = crypto_unhex(hex);
  std::array<unsigned char, N> out{};
  // A wrong length fails the test without stopping it, since ASSERT cannot be used in a function
  // that returns a value. The copy is therefore limited to the shorter size, and the rest of the
  // array stays zero.
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// The third input has 56 bytes; with one padding byte and an 8-byte length that makes 65, one more
// than a 64-byte block holds. SHA-512 has 128-byte blocks, so there the same input still fits in
// one.
TEST(Crypto, DigestsMatchThePublishedVectors) {
  // The two-block input crosses the 64-byte block boundary of MD5 and SHA-256.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  struct Case {
    std::string input, md5, sha256, sha512;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {two_blocks, "8215ef0796a20bcaaae116d3876c664a",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
       "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crypto_hex(md5(c.input)), c.md5) << c.input;
    EXPECT_EQ(crypto_hex(sha256(c.input)), c.sha256) << c.input;
    EXPECT_EQ(crypto_hex(sha512(c.input)), c.sha512) << c.input;
  }
  // Bytes past a NUL count.
  EXPECT_NE(sha256(std::string_view("a\0b", 3)), sha256("a"));
}

// The AES-256 vectors of the GCM reference (96-bit nonces, no associated data): an empty
// plaintext, where only the tag comes out, and four blocks.
TEST(Crypto, AesGcmMatchesThePublishedVectors) {
  struct Case {
    std::string key, nonce, plain, cipher, tag;
  };
  const Case cases[] = {
      {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Case& c : cases) {
    const auto key = crypto_array<32>(c.key);
    const auto nonce = crypto_array<12>(c.nonce);
    // GCM is deterministic for a given key and nonce, so the whole output can be compared with the
    // vector.
    auto sealed = aes256_gcm_seal(key, nonce, crypto_unhex(c.plain));
    ASSERT_TRUE(sealed) << c.tag;
    EXPECT_EQ(crypto_hex(*sealed), c.cipher + c.tag);
    // Opens the vector's bytes, not the result of the seal above, so a mistake shared by both
    // directions cannot cancel itself out.
    auto opened = aes256_gcm_open(key, nonce, crypto_unhex(c.cipher + c.tag));
    ASSERT_TRUE(opened) << c.tag;
    EXPECT_EQ(crypto_hex(*opened), c.plain);
  }
}

Aes256Key crypto_random_key() {
  Aes256Key key{};
  EXPECT_TRUE(random_bytes(key));
  return key;
}

TEST(Crypto, SealedBytesOpenWithTheirKeyAndNonceOnly) {
  const Aes256Key key = crypto_random_key();
  GcmNonce nonce{};
  ASSERT_TRUE(random_bytes(nonce));
  // The sizes lie around the 16-byte AES block: nothing, one byte, one short of a block, exactly
  // one, one over, and many.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    std::string plain(size, '\0');
    // The values wrap at 256: position 37 holds 259 - 256 = 3.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7);
    auto sealed = aes256_gcm_seal(key, nonce, plain);
    ASSERT_TRUE(sealed) << size;
    ASSERT_EQ(sealed->size(), size + kGcmTagSize);
    EXPECT_EQ(aes256_gcm_open(key, nonce, *sealed), plain) << size;

    Aes256Key other_key = key;
    // A single bit is enough: the key differs in its last byte, the nonce in its first.
    other_key[31] ^= 1;
    GcmNonce other_nonce = nonce;
    other_nonce[0] ^= 0x80;
    EXPECT_EQ(aes256_gcm_open(other_key, nonce, *sealed).error(), CryptoFailure::not_authentic);
    EXPECT_EQ(aes256_gcm_open(key, other_nonce, *sealed).error(), CryptoFailure::not_authentic);
  }
}

TEST(Crypto, OpenRefusesAlteredOrShortInput) {
  const Aes256Key key = crypto_random_key();
  const GcmNonce nonce{};
  const std::string sealed = *aes256_gcm_seal(key, nonce, "attack at dawn");
  // The text has 14 bytes and the tag 16, so tag_at is 14 of 30. The loop below alters bytes 0,
  // 13, 14 and 29, both ends of each part.
  const std::size_t tag_at = sealed.size() - kGcmTagSize;
  struct Case {
    const char* what;
    std::string input;
  };
  std::vector<Case> cases;
  for (std::size_t at : {std::size_t{0}, tag_at - 1, tag_at, sealed.size() - 1}) {
    std::string flipped = sealed;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    cases.push_back({at < tag_at ? "a ciphertext byte" : "a tag byte", flipped});
  }
  cases.push_back({"a byte dropped", sealed.substr(1)});
  cases.push_back({"a byte added", sealed + "x"});
  // A bare tag has a valid length, that of sealed empty text, but this one was computed over 14
  // bytes and must not match.
  cases.push_back({"the tag alone", sealed.substr(tag_at)});
  cases.push_back({"shorter than a tag", sealed.substr(0, kGcmTagSize - 1)});
  cases.push_back({"nothing", ""});
  for (const Case& c : cases) {
    auto opened = aes256_gcm_open(key, nonce, c.input);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), CryptoFailure::not_authentic) << c.what;
  }
}

TEST(Crypto, RandomBytesDifferBetweenCalls) {
  // An empty buffer is a success with nothing to fill.
  EXPECT_TRUE(random_bytes({}));
  for (std::size_t size : {16u, 33u, 4096u}) {
    std::vector<unsigned char> a(size), b(size);
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    // Even at 16 bytes two random draws match by chance only once in 2^128.
    EXPECT_NE(a, b) << size;
    // The whole buffer is filled: its last 16 bytes are not all still zero.
    EXPECT_NE(std::vector<unsigned char>(a.end() - 16, a.end()), std::vector<unsigned char>(16))
        << size;
  }
}

TEST(Crypto, ConstantTimeEqualityComparesEveryByteAndTheLength) {
  const std::string text(64, 'k');
  // Differences in the last and the first byte catch a comparison that leaves out either end.
  std::string last = text;
  last.back() = 'j';
  std::string first = text;
  first.front() = 'j';
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {text, text, true},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {text, last, false},
      {text, first, false},
      {text, std::string_view(text).substr(1), false},
      {"", "k", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a.size() << " " << c.b.size();
    // Both orders are tried, since a comparison that takes its length from one argument could miss
    // extra bytes in the other.
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal) << c.b.size() << " " << c.a.size();
  }
}

}  // namespace
}  // namespace quarvel::platform
