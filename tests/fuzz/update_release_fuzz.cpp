// The updater's readers of what an update endpoint serves: the release document, the public
// key's file and the signature file, over the same bytes. Each answers a value or an error; a
// release that is read keeps the nesting limit of outside JSON and can be handed to the page.
// The signature is checked with a fixed key over a fixed file, so the seeds can hold a valid one.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/strict_json.h"
#include "shell/plugins/minisign.h"
#include "shell/plugins/update_release.h"

namespace {

using namespace quarvel::shell;

// The key of the seed corpus: made from a seed of 32 bytes of 7, with the key id 1..8.
const minisign::PublicKey& fixed_key() {
  static const minisign::PublicKey key = [] {
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(7);
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    minisign::PublicKey k;
    crypto_sign_seed_keypair(k.key.data(), secret.data(), seed.data());
    for (std::uint8_t i = 0; i < 8; ++i) k.key_id[i] = static_cast<std::uint8_t>(i + 1);
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto release = updater::parse_release(text, "linux-x86_64")) {
    if (release->signature.empty() || release->url.empty()) std::abort();
    if (quarvel::common::nested_deeper_than(release->document, quarvel::common::kMaxJsonDepth))
      std::abort();
    (void)quarvel::common::json_text(release->document);
  }
  (void)minisign::parse_public_key(text);
  (void)minisign::verify(fixed_key(), text, "quarvel-release");
  return 0;
}
