// The URL parser, and the scope pattern matcher that judges parsed URLs and paths. The first
// line of the input is the pattern, the rest the URL or path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/context/pattern.h"
#include "common/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = quarvel::common::parse_url(input)) {
    // Serialising and parsing again is stable.
    const std::string href = url->href();
    auto again = quarvel::common::parse_url(href);
    if (!again || again->href() != href) std::abort();
  }
  const auto newline = input.find('\n');
  if (newline != std::string_view::npos) {
    const auto pattern = input.substr(0, newline);
    const auto target = input.substr(newline + 1);
    (void)quarvel::context::url_matches(pattern, target);
    (void)quarvel::context::path_matches(pattern, target);
    (void)quarvel::context::Glob(pattern, '/').matches(target);
  }
  return 0;
}
