// The ZIP reader and its four decoders: an archive of any bytes is opened and every entry read
// to its end. Reading never hands out more than an entry declares.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "plugins/misc/src/zip_archive.h"
#include "tests/fuzz/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarvel::misc;
  auto reader = ZipReader::open(quarvel::fuzz::memory_platform_file(data, size));
  if (!reader) return 0;
  std::array<unsigned char, 4096> buffer;
  for (std::size_t i = 0; i < reader->entry_count(); ++i) {
    const ZipEntryInfo& info = reader->entry(i);
    (void)safe_relative_components(info.name);
    auto entry = reader->open_entry(i);
    if (!entry) continue;
    std::uint64_t total = 0;
    while (true) {
      auto n = entry->read(buffer);
      if (!n || *n == 0) break;
      total += *n;
      if (total > info.size) std::abort();
      // A few input bytes of bzip2 or zstd can declare and hold gigabytes; this run has seen
      // enough of such an entry.
      if (total > (64u << 20)) break;
    }
  }
  return 0;
}
