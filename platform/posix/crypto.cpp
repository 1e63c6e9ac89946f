/*
 * Computes digests, seals and opens AES-256-GCM texts and draws random bytes through OpenSSL. The
 * digests share one template that aborts the process when the library fails, while the cipher and
 * random functions return a CryptoFailure. Sealing and opening both take a context from
 * gcm_context, run the data through gcm_update_all and then finish; a sealed text is the
 * ciphertext followed by its tag.
 */
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quarvel::platform {

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL's ciphers and generator count lengths in int; longer input goes through in pieces
// of this size.
constexpr std::size_t kOpensslPiece = std::size_t{1} << 30;

// The digest functions return plain arrays with no room for an error, so a failure ends the
// process instead of passing off a wrong digest.
[[noreturn]] void openssl_digest_refused(const char* name) {
  std::fprintf(stderr, "OpenSSL could not compute %s\n", name);
  std::abort();
}

// N must be the output length of `type`: EVP_DigestFinal_ex writes that many bytes into `out`
// before `len` is compared with N.
template <std::size_t N>
std::array<unsigned char, N> openssl_digest(const EVP_MD* type, const char* name,
                                            std::string_view bytes) {
  std::array<unsigned char, N> out{};
  DigestContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), type, nullptr) != 1) openssl_digest_refused(name);
  unsigned int len = 0;
  if (EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != N)
    openssl_digest_refused(name);
  return out;
}

auto* ossl_bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}
const auto* ossl_bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Runs `in` through an initialised context into `out` (as long as `in`), piece by piece.
bool gcm_update_all(EVP_CIPHER_CTX* ctx, std::string_view in, unsigned char* out, bool encrypt) {
  // With 2.5 GiB of input the pieces are 1, 1 and 0.5 GiB, at offsets 0, 2^30 and 2^31. Empty
  // input makes no update call and succeeds.
  for (std::size_t at = 0; at < in.size(); at += kOpensslPiece) {
    const int n = static_cast<int>(std::min(kOpensslPiece, in.size() - at));
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + at, &written, ossl_bytes(in) + at, n)
                           : EVP_DecryptUpdate(ctx, out + at, &written, ossl_bytes(in) + at, n);
    // GCM is a stream mode: every byte comes out of the update that took it in.
    if (ok != 1 || written != n) return false;
  }
  return true;
}

CipherContext gcm_context(const Aes256Key& key, const GcmNonce& nonce, bool encrypt) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return ctx;
  auto init = encrypt ? &EVP_EncryptInit_ex : &EVP_DecryptInit_ex;
  // The order matters: the nonce length can be set only once the cipher is chosen, and has to be
  // set before the nonce itself is read. If a step fails, the caller gets a null context.
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    ctx.reset();
  return ctx;
}

}  // namespace

Md5Digest md5(std::string_view bytes) {
  return openssl_digest<16>(EVP_md5(), "MD5", bytes);
}

Sha256Digest sha256(std::string_view bytes) {
  return openssl_digest<32>(EVP_sha256(), "SHA-256", bytes);
}

Sha512Digest sha512(std::string_view bytes) {
  return openssl_digest<64>(EVP_sha512(), "SHA-512", bytes);
}

std::expected<std::string, CryptoFailure> aes256_gcm_seal(const Aes256Key& key,
                                                          const GcmNonce& nonce,
                                                          std::string_view plaintext) {
  const auto refused = std::unexpected(CryptoFailure::library);
  CipherContext ctx = gcm_context(key, nonce, true);
  if (!ctx) return refused;
  // One buffer takes both parts: 5 bytes of plaintext give 5 + kGcmTagSize bytes, with the tag
  // starting at offset 5.
  std::string sealed(plaintext.size() + kGcmTagSize, '\0');
  if (!gcm_update_all(ctx.get(), plaintext, ossl_bytes(sealed), true)) return refused;
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), ossl_bytes(sealed) + plaintext.size(), &final_len) != 1 ||
      final_len != 0)
    return refused;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          ossl_bytes(sealed) + plaintext.size()) != 1)
    return refused;
  return sealed;
}

std::expected<std::string, CryptoFailure> aes256_gcm_open(const Aes256Key& key,
                                                          const GcmNonce& nonce,
                                                          std::string_view sealed) {
  // Besides rejecting input too short to hold a tag, this keeps the subtraction below from
  // wrapping around. Exactly kGcmTagSize bytes stand for an empty plaintext, whose tag is still
  // checked.
  if (sealed.size() < kGcmTagSize) return std::unexpected(CryptoFailure::not_authentic);
  const std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  // Copied because EVP_CIPHER_CTX_ctrl takes a pointer to non-const data.
  std::string tag(sealed.substr(body.size()));
  CipherContext ctx = gcm_context(key, nonce, false);
  if (!ctx) return std::unexpected(CryptoFailure::library);
  std::string plain(body.size(), '\0');
  if (!gcm_update_all(ctx.get(), body, ossl_bytes(plain), false) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          tag.data()) != 1)
    return std::unexpected(CryptoFailure::library);
  int final_len = 0;
  // The tag set above is compared only in this call, so `plain` must not leave the function before
  // it succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), ossl_bytes(plain) + body.size(), &final_len) != 1) {
    // What was deciphered before the tag was checked must not be read by anyone.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(CryptoFailure::not_authentic);
  }
  return plain;
}

std::expected<void, CryptoFailure> random_bytes(std::span<unsigned char> out) {
  // A failure may come after earlier pieces were filled, so the buffer is usable only on success.
  // An empty span succeeds without asking the generator.
  for (std::size_t at = 0; at < out.size(); at += kOpensslPiece) {
    const int n = static_cast<int>(std::min(kOpensslPiece, out.size() - at));
    if (RAND_bytes(out.data() + at, n) != 1) return std::unexpected(CryptoFailure::library);
  }
  return {};
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Different lengths answer at once; for equal lengths the time does not depend on where the
  // contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quarvel::platform
