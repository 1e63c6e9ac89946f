#pragma once

// The string cipher shared with the agent runtime: AES-256-GCM under SHA-256 of a passphrase,
// sealed as base64 of nonce (12 bytes), ciphertext and tag (16 bytes). The layout and key
// derivation are a format other programs read; they must not change.

#include <expected>
#include <optional>
#include <string>

namespace quarvel::misc {

struct CryptoError {
  enum class Kind { encryption_failed, decryption_failed, key_derivation_failed, invalid_format };
  Kind kind;
  std::string detail;

  std::string to_string() const;
};

// Without a secret the build's default passphrase is used; an empty secret is a secret.
[[nodiscard]] std::expected<std::string, CryptoError> encrypt_text(
    const std::string& plaintext, const std::optional<std::string>& secret);
[[nodiscard]] std::expected<std::string, CryptoError> decrypt_text(
    const std::string& sealed, const std::optional<std::string>& secret);

[[nodiscard]] std::expected<std::string, std::string> encrypt_string(
    const std::string& plaintext, const std::optional<std::string>& secret);
[[nodiscard]] std::expected<std::string, std::string> decrypt_string(
    const std::string& encrypted, const std::optional<std::string>& secret);

// 32 lowercase hexadecimal digits of the MD5 digest of the text's bytes.
std::string md5_hex(const std::string& input);
inline std::string md5_hash(const std::string& input) {
  return md5_hex(input);
}

}  // namespace quarvel::misc
