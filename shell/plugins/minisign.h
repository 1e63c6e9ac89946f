#pragma once

// Signatures in the minisign format: Ed25519 over a file (or over its BLAKE2b-512 digest), plus
// a second signature that binds the signer's trusted comment to the first.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/types.h"

namespace quarvel::shell::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A public-key file: an "untrusted comment:" line, then the base64 of "Ed", the key id and the
// key. `base64_file` is that whole file in base64, as the updater's configuration holds it.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view base64_file);

// Whether the key is the all-zero stand-in of a build that was given no key.
bool is_unset(const PublicKey& key);

// Checks `signature_file` (the text of a signature file: untrusted comment, signature, trusted
// comment, global signature) over `data`. The error says what does not hold.
[[nodiscard]] Result<void> verify(const PublicKey& key, std::string_view signature_file,
                                  std::string_view data);

}  // namespace quarvel::shell::minisign
