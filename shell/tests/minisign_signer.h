#pragma once

// Makes minisign keys and signatures for tests, with libsodium, the way the minisign tool
// writes them.

#include <sodium.h>

#include <string>
#include <string_view>

#include "common/base64.h"

namespace quarvel::shell::testing {

class MinisignSigner {
 public:
  MinisignSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_, secret_key_);
    randombytes_buf(key_id_, sizeof key_id_);
  }

  // The public-key file, in base64 as the updater's configuration holds it.
  std::string public_key_config() const {
    std::string raw = "Ed" + bytes(key_id_, 8) + bytes(public_key_, 32);
    return common::base64_encode("untrusted comment: minisign public key\n" +
                                 common::base64_encode(raw) + "\n");
  }

  // The signature file over `data`: of its BLAKE2b-512 digest ("ED"), or of the data itself.
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string_view trusted = "timestamp:1700000000\tfile:quarvel") const {
    std::string message(data);
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      message = bytes(digest, sizeof digest);
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_key_);
    const std::string bound = bytes(sig, sizeof sig) + std::string(trusted);
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(bound.data()),
                         bound.size(), secret_key_);
    return "untrusted comment: signature from minisign secret key\n" +
           common::base64_encode(std::string(prehashed ? "ED" : "Ed") + bytes(key_id_, 8) +
                                 bytes(sig, sizeof sig)) +
           "\ntrusted comment: " + std::string(trusted) + "\n" +
           common::base64_encode(bytes(global, sizeof global)) + "\n";
  }

  // Another key that claims this key's id.
  void take_id_of(const MinisignSigner& other) {
    std::copy(other.key_id_, other.key_id_ + 8, key_id_);
  }

 private:
  static std::string bytes(const unsigned char* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
  unsigned char key_id_[8];
};

}  // namespace quarvel::shell::testing
