#include "plugins/misc/src/cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "common/base64.h"
#include "common/md5.h"
#include "common/utf8.h"
#include "quarvel/build_settings.h"

namespace quarvel::misc {
namespace {

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr const char* kCipherFailure = "cipher operation failed";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::unexpected<CryptoError> error(CryptoError::Kind kind, std::string detail) {
  return std::unexpected(CryptoError{kind, std::move(detail)});
}

std::array<unsigned char, 32> derive_key(const std::optional<std::string>& secret) {
  const std::string passphrase = secret ? *secret : std::string(build::kCipherPassphrase);
  std::array<unsigned char, 32> key{};
  unsigned int len = 0;
  EVP_Digest(passphrase.data(), passphrase.size(), key.data(), &len, EVP_sha256(), nullptr);
  return key;
}

[[nodiscard]] std::expected<CipherCtx, CryptoError> make_context(
    const std::array<unsigned char, 32>& key, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return error(CryptoError::Kind::key_derivation_failed, kCipherFailure);
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1)
    return error(CryptoError::Kind::key_derivation_failed, "invalid key length");
  return ctx;
}

}  // namespace

std::string CryptoError::to_string() const {
  switch (kind) {
    case Kind::encryption_failed:
      return "encryption failed: " + detail;
    case Kind::decryption_failed:
      return "decryption failed: " + detail;
    case Kind::key_derivation_failed:
      return "key derivation failed: " + detail;
    case Kind::invalid_format:
      return "invalid format: " + detail;
  }
  return detail;
}

std::expected<std::string, CryptoError> encrypt_text(const std::string& plaintext,
                                                     const std::optional<std::string>& secret) {
  auto key = derive_key(secret);
  auto ctx = make_context(key, true);
  if (!ctx) return std::unexpected(ctx.error());
  std::string sealed(kNonceLen + plaintext.size() + kTagLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  auto fail = [] { return error(CryptoError::Kind::encryption_failed, kCipherFailure); };
  if (RAND_bytes(out, kNonceLen) != 1) return fail();
  if (EVP_EncryptInit_ex(ctx->get(), nullptr, nullptr, key.data(), out) != 1) return fail();
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx->get(), out + kNonceLen, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1)
    return fail();
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx->get(), out + kNonceLen + len, &final_len) != 1) return fail();
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                          out + kNonceLen + plaintext.size()) != 1)
    return fail();
  return common::base64_encode(sealed);
}

std::expected<std::string, CryptoError> decrypt_text(const std::string& sealed_text,
                                                     const std::optional<std::string>& secret) {
  auto sealed = common::base64_decode(sealed_text);
  if (!sealed) return error(CryptoError::Kind::invalid_format, sealed.error().to_string());
  if (sealed->size() < kNonceLen + kTagLen)
    return error(CryptoError::Kind::invalid_format, "data too short");

  auto key = derive_key(secret);
  auto ctx = make_context(key, false);
  if (!ctx) return std::unexpected(ctx.error());
  auto* in = reinterpret_cast<unsigned char*>(sealed->data());
  const std::size_t body = sealed->size() - kNonceLen - kTagLen;
  auto rejected = [] {
    return error(CryptoError::Kind::decryption_failed, "invalid key or corrupted data");
  };
  if (EVP_DecryptInit_ex(ctx->get(), nullptr, nullptr, key.data(), in) != 1) return rejected();
  std::string plain(body, '\0');
  int len = 0;
  if (body > 0 && EVP_DecryptUpdate(ctx->get(), reinterpret_cast<unsigned char*>(plain.data()),
                                    &len, in + kNonceLen, static_cast<int>(body)) != 1)
    return rejected();
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagLen, in + kNonceLen + body) != 1)
    return rejected();
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx->get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                          &final_len) != 1)
    return rejected();
  if (auto utf8 = common::validate_utf8(plain); !utf8)
    return error(CryptoError::Kind::invalid_format, utf8.error().to_string());
  return plain;
}

std::expected<std::string, std::string> encrypt_string(const std::string& plaintext,
                                                       const std::optional<std::string>& secret) {
  auto r = encrypt_text(plaintext, secret);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

std::expected<std::string, std::string> decrypt_string(const std::string& encrypted,
                                                       const std::optional<std::string>& secret) {
  auto r = decrypt_text(encrypted, secret);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

std::string md5_hex(const std::string& input) {
  return common::md5_hex(input);
}

}  // namespace quarvel::misc
