#pragma once

// The page side of the desktop backend's IPC bridge and the texts exchanged with it. Kept free
// of toolkit types so the message handling can be checked without a display.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/ipc.h"
#include "shell/json.h"

namespace quarvel::shell::gtk {

// The script-message channel the bridge posts to.
inline constexpr std::string_view kMessageChannel = "quarvel";

// The user script that gives the application's pages `window.__QUARVEL_IPC__`:
// invoke(command, args) -> Promise of the answer (rejected with the error value), and
// listen(event, handler) -> Promise of the unlisten function, and channel(callback) -> a channel
// to pass as a command argument; the command's messages reach the callback in order.
// Every message it posts begins with `secret`, which only the script knows: any frame of the
// page may post on the channel, but only the top frame gets the script.
std::string bridge_script(std::string_view secret);

// The message that follows `secret` at the start of `text`; none when `text` does not begin
// with it. Takes the same time wherever the texts differ.
std::optional<std::string_view> after_secret(std::string_view text, std::string_view secret);

// The answer to a message that did not come from the bridge.
inline constexpr std::string_view kNotFromBridge =
    "the message does not come from the application's bridge";

// One invocation as the page posts it: {"id": n, "cmd": text, "args": value} or, for a binary
// body, {"id": n, "cmd": text, "raw": base64}.
struct PageMessage {
  std::uint64_t id = 0;
  std::string command;
  Payload payload;
};
struct BadMessage {
  std::optional<std::uint64_t> id;  // set when the message still says which call it was
  std::string error;
};
[[nodiscard]] std::expected<PageMessage, BadMessage> parse_page_message(std::string_view text);

// JSON as a JavaScript expression: ASCII only, so line and paragraph separators and invalid
// UTF-8 in a payload cannot break the evaluated script.
std::string js_literal(const Json& value);

// The answer to a call as its reply carries it: the JSON text of [ok, value], which the bridge
// parses to settle the call's promise.
std::string reply_text(const InvokeResult& result);

// The scripts the backend evaluates in a page to hand it an event or a channel's message.
std::string event_script(std::string_view name, const Json& payload);
std::string channel_script(std::uint64_t channel, std::uint64_t index, const Json& message);

// Whether `url` is a page of `origin` ("scheme://host"): the origin followed by "/".
bool is_page_of(std::string_view url, std::string_view origin);

// The toolkit's key name for a canonical accelerator key ("A" -> "a", "Comma" -> "comma",
// "ArrowUp" -> "Up", "F5" -> "F5"); empty when there is none.
std::string toolkit_key_name(std::string_view key);

}  // namespace quarvel::shell::gtk
