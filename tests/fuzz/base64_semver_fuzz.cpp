// The strict base64 decoder and the version parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base64.h"
#include "common/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = quarvel::common::base64_decode(text)) {
    // The decoder is strict, so only the one canonical text decodes to these bytes.
    if (quarvel::common::base64_encode(*bytes) != text) std::abort();
  }
  if (auto version = quarvel::common::parse_semver(text)) {
    auto again = quarvel::common::parse_semver(version->to_string());
    if (!again || *again != *version) std::abort();
  }
  return 0;
}
