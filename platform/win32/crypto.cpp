#include "platform/crypto.h"

// windows.h first: bcrypt.h relies on its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quarvel::platform {

namespace {

// The answer of BCryptDecrypt when the tag does not match (ntstatus.h, which cannot be
// included beside windows.h without redefinitions).
constexpr NTSTATUS kAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);
constexpr NTSTATUS kCngUnsuccessful = static_cast<NTSTATUS>(0xC0000001L);

// CNG counts lengths in ULONG; longer input is hashed in pieces of this size.
constexpr std::size_t kCngPiece = std::size_t{1} << 30;

bool cng_ok(NTSTATUS status) {
  return status >= 0;
}

// An algorithm provider opened once and kept for the process: providers are expensive to open
// and may be shared by threads.
class CngProvider {
 public:
  CngProvider(const wchar_t* algorithm, const wchar_t* chaining_mode) {
    if (!cng_ok(BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, 0))) {
      handle_ = nullptr;
      return;
    }
    if (chaining_mode != nullptr) {
      const auto size = static_cast<ULONG>((std::wcslen(chaining_mode) + 1) * sizeof(wchar_t));
      auto* mode = reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chaining_mode));
      if (!cng_ok(BCryptSetProperty(handle_, BCRYPT_CHAINING_MODE, mode, size, 0))) {
        BCryptCloseAlgorithmProvider(handle_, 0);
        handle_ = nullptr;
      }
    }
  }
  CngProvider(const CngProvider&) = delete;
  CngProvider& operator=(const CngProvider&) = delete;
  ~CngProvider() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

struct HashCloser {
  void operator()(void* h) const { BCryptDestroyHash(h); }
};
struct KeyCloser {
  void operator()(void* h) const { BCryptDestroyKey(h); }
};
using HashHandle = std::unique_ptr<void, HashCloser>;
using KeyHandle = std::unique_ptr<void, KeyCloser>;

[[noreturn]] void cng_digest_refused(const char* name) {
  std::fprintf(stderr, "CNG could not compute %s\n", name);
  std::abort();
}

template <std::size_t N>
std::array<unsigned char, N> cng_digest(const CngProvider& provider, const char* name,
                                        std::string_view bytes) {
  std::array<unsigned char, N> out{};
  BCRYPT_HASH_HANDLE raw = nullptr;
  // With no buffer given, CNG keeps the hash object itself.
  if (provider.get() == nullptr ||
      !cng_ok(BCryptCreateHash(provider.get(), &raw, nullptr, 0, nullptr, 0, 0)))
    cng_digest_refused(name);
  HashHandle hash(raw);
  for (std::size_t at = 0; at < bytes.size(); at += kCngPiece) {
    const auto n = static_cast<ULONG>(std::min(kCngPiece, bytes.size() - at));
    // CNG takes its input through a non-const pointer; it only reads it.
    auto* piece = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at));
    if (!cng_ok(BCryptHashData(hash.get(), piece, n, 0))) cng_digest_refused(name);
  }
  if (!cng_ok(BCryptFinishHash(hash.get(), out.data(), static_cast<ULONG>(N), 0)))
    cng_digest_refused(name);
  return out;
}

const CngProvider& aes_gcm() {
  static const CngProvider provider(BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_GCM);
  return provider;
}

KeyHandle gcm_key(const Aes256Key& key) {
  if (aes_gcm().get() == nullptr) return nullptr;
  Aes256Key secret = key;
  BCRYPT_KEY_HANDLE raw = nullptr;
  const NTSTATUS status = BCryptGenerateSymmetricKey(
      aes_gcm().get(), &raw, nullptr, 0, secret.data(), static_cast<ULONG>(secret.size()), 0);
  SecureZeroMemory(secret.data(), secret.size());
  return cng_ok(status) ? KeyHandle(raw) : nullptr;
}

// One GCM call over `data` in place; `tag` receives the tag (sealing) or holds the one to check
// (opening).
NTSTATUS gcm_in_place(const KeyHandle& key, const GcmNonce& nonce, std::string& data,
                      std::array<unsigned char, kGcmTagSize>& tag, bool encrypt) {
  GcmNonce iv = nonce;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = iv.data();
  info.cbNonce = static_cast<ULONG>(iv.size());
  info.pbTag = tag.data();
  info.cbTag = static_cast<ULONG>(tag.size());
  // Empty data still goes through the call, which makes or checks the tag; CNG is given a
  // valid address either way.
  unsigned char none = 0;
  auto* bytes = data.empty() ? &none : reinterpret_cast<PUCHAR>(data.data());
  const auto size = static_cast<ULONG>(data.size());
  ULONG done = 0;
  const NTSTATUS status =
      encrypt ? BCryptEncrypt(key.get(), bytes, size, &info, nullptr, 0, bytes, size, &done, 0)
              : BCryptDecrypt(key.get(), bytes, size, &info, nullptr, 0, bytes, size, &done, 0);
  if (cng_ok(status) && done != size) return kCngUnsuccessful;
  return status;
}

}  // namespace

Md5Digest md5(std::string_view bytes) {
  static const CngProvider provider(BCRYPT_MD5_ALGORITHM, nullptr);
  return cng_digest<16>(provider, "MD5", bytes);
}

Sha256Digest sha256(std::string_view bytes) {
  static const CngProvider provider(BCRYPT_SHA256_ALGORITHM, nullptr);
  return cng_digest<32>(provider, "SHA-256", bytes);
}

Sha512Digest sha512(std::string_view bytes) {
  static const CngProvider provider(BCRYPT_SHA512_ALGORITHM, nullptr);
  return cng_digest<64>(provider, "SHA-512", bytes);
}

// One call handles at most ULONG_MAX bytes; the callers' texts are far shorter, and larger
// input is refused rather than cut.
std::expected<std::string, CryptoFailure> aes256_gcm_seal(const Aes256Key& key,
                                                          const GcmNonce& nonce,
                                                          std::string_view plaintext) {
  if (plaintext.size() > ULONG_MAX) return std::unexpected(CryptoFailure::library);
  KeyHandle handle = gcm_key(key);
  if (!handle) return std::unexpected(CryptoFailure::library);
  std::string sealed(plaintext);
  std::array<unsigned char, kGcmTagSize> tag{};
  if (!cng_ok(gcm_in_place(handle, nonce, sealed, tag, true)))
    return std::unexpected(CryptoFailure::library);
  sealed.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return sealed;
}

std::expected<std::string, CryptoFailure> aes256_gcm_open(const Aes256Key& key,
                                                          const GcmNonce& nonce,
                                                          std::string_view sealed) {
  if (sealed.size() < kGcmTagSize) return std::unexpected(CryptoFailure::not_authentic);
  const std::size_t body = sealed.size() - kGcmTagSize;
  if (body > ULONG_MAX) return std::unexpected(CryptoFailure::library);
  KeyHandle handle = gcm_key(key);
  if (!handle) return std::unexpected(CryptoFailure::library);
  std::string plain(sealed.substr(0, body));
  std::array<unsigned char, kGcmTagSize> tag{};
  std::memcpy(tag.data(), sealed.data() + body, tag.size());
  const NTSTATUS status = gcm_in_place(handle, nonce, plain, tag, false);
  if (!cng_ok(status)) {
    // Whatever CNG left in the buffer is not to be read.
    SecureZeroMemory(plain.data(), plain.size());
    return std::unexpected(status == kAuthTagMismatch ? CryptoFailure::not_authentic
                                                      : CryptoFailure::library);
  }
  return plain;
}

std::expected<void, CryptoFailure> random_bytes(std::span<unsigned char> out) {
  for (std::size_t at = 0; at < out.size(); at += kCngPiece) {
    const auto n = static_cast<ULONG>(std::min(kCngPiece, out.size() - at));
    if (!cng_ok(BCryptGenRandom(nullptr, out.data() + at, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return std::unexpected(CryptoFailure::library);
  }
  return {};
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is compared whatever came before; the volatile keeps the compiler from
  // stopping at the first difference.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
  return difference == 0;
}

}  // namespace quarvel::platform
