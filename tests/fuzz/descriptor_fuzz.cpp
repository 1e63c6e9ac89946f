// The runtime connection descriptor's parser, and the status built from its failure, which is
// sent to the browser and so must always encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pellisor/src/descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarvel::pellisor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto descriptor = parse_runtime_descriptor(text);
  if (!descriptor) {
    const DescriptorError error{DescriptorError::Kind::Invalid, "/home/connection.json",
                                descriptor.error(), 0};
    try {
      (void)descriptor_error_status(error).dump();
    } catch (...) {
      std::abort();
    }
  }
  return 0;
}
