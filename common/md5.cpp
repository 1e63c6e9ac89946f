/*
 * Writes the digest from the platform layer as hexadecimal text.
 */
#include "common/md5.h"

#include "platform/crypto.h"

namespace quarvel::common {

std::string md5_hex(std::string_view bytes) {
  const platform::Md5Digest digest = platform::md5(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  // Read as unsigned, so both indexes stay within 0 to 15: 0xa7 gives 'a', then '7'.
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

}  // namespace quarvel::common
