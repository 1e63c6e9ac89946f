// The strict JSON reader: any bytes give a value or an error, and an error text is always UTF-8
// because callers send it on inside JSON answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/strict_json.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool duplicates : {true, false}) {
    auto value = quarvel::common::read_json(text, {.refuse_duplicate_members = duplicates});
    if (!value) {
      if (!quarvel::common::is_valid_utf8(value.error())) std::abort();
    } else {
      // A value read back from its own text is the same value.
      auto again = quarvel::common::read_json(value->dump(), {.refuse_duplicate_members = false});
      if (!again || *again != *value) std::abort();
    }
  }
  return 0;
}
