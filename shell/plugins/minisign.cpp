/*
 * Reads base64-wrapped minisign public keys and checks signature files against them with
 * libsodium. The key id and key bytes that parse_public_key copies out are what verify later
 * compares and checks with. Both split their text with lines_of and unwrap base64 with decoded,
 * and report the first thing that does not hold as an error text. In verify the order is file
 * layout, algorithm, key id, file signature, then the trusted comment's signature; it succeeds
 * only when both signatures hold.
 */
#include "shell/plugins/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "common/base64.h"

namespace quarvel::shell::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a small text file; "\r\n" ends a line as "\n" does.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so its owner must outlive the result. A final newline adds no
  // empty line: "a\nb\n" gives two lines, "a\n\nb" three, and empty text none.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

[[nodiscard]] Result<std::string> decoded(std::string_view base64, std::string_view what) {
  auto bytes = common::base64_decode(base64);
  if (!bytes) return std::unexpected(std::string(what) + " is not valid base64");
  return std::move(*bytes);
}

bool sodium_ready() {
  // The static runs sodium_init once, even when threads race here. It returns 1 when the library
  // was already started, so only a negative result is a failure, and that result is kept without
  // another try.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_file) {
  auto file = decoded(base64_file, "the public key");
  if (!file) return std::unexpected(file.error());
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(std::string("the public key is not a minisign public-key file"));
  auto raw = decoded(lines[1], "the public key's key line");
  if (!raw) return std::unexpected(raw.error());
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the fixed offsets below rely on this
  // test.
  if (raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

bool is_unset(const PublicKey& key) {
  return std::all_of(key.key.begin(), key.key.end(), [](std::uint8_t b) { return b == 0; });
}

Result<void> verify(const PublicKey& key, std::string_view signature_file, std::string_view data) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library cannot start"));
  auto lines = lines_of(signature_file);
  // Further lines are ignored. The prefix test on the third line also keeps the substr that later
  // strips it in range.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("the signature is not a minisign signature file"));
  auto sig = decoded(lines[1], "the signature line");
  if (!sig) return std::unexpected(sig.error());
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature, which starts at offset 10.
  if (sig->size() != 74)
    return std::unexpected(std::string("the signature line has the wrong length"));
  const std::string algorithm = sig->substr(0, 2);
  // "ED" signs the file's BLAKE2b-512 digest, "Ed" the file itself.
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected("the signature's algorithm \"" + algorithm + "\" is not supported");
  // The id only gives a clearer error for the wrong key; the proof is the signature check below.
  if (!std::equal(key.key_id.begin(), key.key_id.end(),
                  reinterpret_cast<const std::uint8_t*>(sig->data() + 2)))
    return std::unexpected(std::string("the file is signed with another key"));
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::vector<unsigned char> message;
  if (algorithm == "ED") {
    // BYTES_MAX is 64, the length of a BLAKE2b-512 digest; the null key makes the hash unkeyed.
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(message.data(), message.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
  } else {
    message.assign(data.begin(), data.end());
  }
  if (crypto_sign_verify_detached(signature, message.data(), message.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the signature does not match the file"));

  auto global = decoded(lines[3], "the trusted comment's signature");
  if (!global) return std::unexpected(global.error());
  if (global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string("the trusted comment's signature has the wrong length"));
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, so a comment cannot be moved to another signature. For "trusted comment: v1" that is
  // 66 bytes.
  std::string bound(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  bound += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(bound.data()),
                                  bound.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the trusted comment's signature does not match"));
  return {};
}

}  // namespace quarvel::shell::minisign
