/*
 * Seals text with AES-256-GCM into base64, opens it again, and gives MD5 digests as hex.
 * encrypt_text and decrypt_text do the work and must mirror each other: the same key derivation,
 * and the nonce in front of the encrypted body. encrypt_string and decrypt_string wrap them and
 * flatten the typed error into a message.
 */
#include "plugins/misc/src/cipher.h"

#include <algorithm>

#include "common/base64.h"
#include "common/md5.h"
#include "common/utf8.h"
#include "platform/crypto.h"
#include "quarvel/build_settings.h"

namespace quarvel::misc {
namespace {

// Taken from the nonce type, so the split in decrypt_text follows the length that encrypt_text
// writes.
constexpr std::size_t kNonceLen = std::tuple_size_v<platform::GcmNonce>;
constexpr const char* kCipherFailure = "cipher operation failed";

std::unexpected<CryptoError> error(CryptoError::Kind kind, std::string detail) {
  return std::unexpected(CryptoError{kind, std::move(detail)});
}

// SHA-256 gives the 32 bytes AES-256 needs from a passphrase of whatever length.
platform::Aes256Key derive_key(const std::optional<std::string>& secret) {
  const std::string passphrase = secret ? *secret : std::string(build::kCipherPassphrase);
  return platform::sha256(passphrase);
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
  auto fail = [] { return error(CryptoError::Kind::encryption_failed, kCipherFailure); };
  platform::GcmNonce nonce{};
  // GCM must not use a nonce twice under one key, so each call draws a new one, and a failed draw
  // ends the call instead of sealing with the zeroed nonce.
  if (!platform::random_bytes(nonce)) return fail();
  auto body = platform::aes256_gcm_seal(derive_key(secret), nonce, plaintext);
  if (!body) return fail();
  // A text of 5 bytes gives 12 + 5 + 16 = 33 bytes, which is 44 characters of base64.
  std::string sealed(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  sealed += *body;
  return common::base64_encode(sealed);
}

std::expected<std::string, CryptoError> decrypt_text(const std::string& sealed_text,
                                                     const std::optional<std::string>& secret) {
  auto sealed = common::base64_decode(sealed_text);
  if (!sealed) return error(CryptoError::Kind::invalid_format, sealed.error().to_string());
  // Nonce and tag take 28 bytes, the length of a sealed empty text: 28 passes, 27 is refused. This
  // must come before the copy below, which reads the first 12 bytes unchecked.
  if (sealed->size() < kNonceLen + platform::kGcmTagSize)
    return error(CryptoError::Kind::invalid_format, "data too short");

  platform::GcmNonce nonce{};
  std::copy_n(reinterpret_cast<const unsigned char*>(sealed->data()), kNonceLen, nonce.begin());
  auto plain = platform::aes256_gcm_open(derive_key(secret), nonce,
                                         std::string_view(*sealed).substr(kNonceLen));
  // A failed tag check cannot tell a wrong key from altered data, so the message names both.
  if (!plain) return error(CryptoError::Kind::decryption_failed, "invalid key or corrupted data");
  // encrypt_text does not check the encoding, so bytes that open correctly may still not be valid
  // text.
  if (auto utf8 = common::validate_utf8(*plain); !utf8)
    return error(CryptoError::Kind::invalid_format, utf8.error().to_string());
  return std::move(*plain);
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
