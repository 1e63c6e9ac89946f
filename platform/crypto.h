#pragma once

// Cryptography from the system's own library: OpenSSL on Linux, CNG (bcrypt) on Windows. The
// same inputs give the same bytes on both, so what one system stores the other reads.
//
// Digests cannot fail for a reason a caller could act on: the algorithms are built into both
// libraries and need no more than a little memory. Should the library still refuse, the process
// ends rather than hand out a digest that is not one. What can fail for real (an unseeded
// generator, a wrong key or tag) is an error value.

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quarvel::platform {

using Md5Digest = std::array<unsigned char, 16>;
using Sha256Digest = std::array<unsigned char, 32>;
using Sha512Digest = std::array<unsigned char, 64>;

Md5Digest md5(std::string_view bytes);
Sha256Digest sha256(std::string_view bytes);
Sha512Digest sha512(std::string_view bytes);

enum class CryptoFailure {
  library,        // the system's library refused the operation
  not_authentic,  // the tag does not match: a wrong key, nonce or altered bytes
};

// AES-256 in Galois/Counter Mode with a 12-byte nonce and a 16-byte tag, no associated data.
using Aes256Key = std::array<unsigned char, 32>;
using GcmNonce = std::array<unsigned char, 12>;
inline constexpr std::size_t kGcmTagSize = 16;

// The ciphertext (as long as the plaintext) followed by the tag.
[[nodiscard]] std::expected<std::string, CryptoFailure> aes256_gcm_seal(const Aes256Key& key,
                                                                        const GcmNonce& nonce,
                                                                        std::string_view plaintext);
// The plaintext of what aes256_gcm_seal made with the same key and nonce. Nothing of it is
// returned unless the tag holds; input shorter than a tag is not authentic.
[[nodiscard]] std::expected<std::string, CryptoFailure> aes256_gcm_open(const Aes256Key& key,
                                                                        const GcmNonce& nonce,
                                                                        std::string_view sealed);

// Fills `out` from the system's cryptographically secure generator.
[[nodiscard]] std::expected<void, CryptoFailure> random_bytes(std::span<unsigned char> out);

// Equal length and equal bytes, in a time that depends on the length only, not on where the
// bytes differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quarvel::platform
