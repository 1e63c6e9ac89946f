// The desktop backend's reader of what a page posts (the text after the bridge's secret): any
// text gives a call or a refusal, never a value nested past the limit of outside JSON, and
// whatever it gives can be answered as the reply the page parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/strict_json.h"
#include "common/utf8.h"
#include "shell/backends/gtk/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = shell::gtk::parse_page_message(text);
  if (!message) {
    if (message.error().error.empty() || !common::is_valid_utf8(message.error().error))
      std::abort();
    (void)shell::gtk::reply_text(std::unexpected(shell::Json(message.error().error)));
    return 0;
  }
  if (message->id == 0 || message->command.empty()) std::abort();
  if (message->payload.is_raw()) return 0;
  const shell::Json& args = message->payload.json();
  // The message's own object is one level of the limit.
  if (common::nested_deeper_than(args, common::kMaxJsonDepth - 1)) std::abort();
  // A command may answer with its arguments: the reply is one ASCII literal.
  for (const unsigned char c : shell::gtk::reply_text(args))
    if (c >= 0x80) std::abort();
  return 0;
}
