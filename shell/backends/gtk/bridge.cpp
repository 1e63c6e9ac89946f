/*
 * Turns traffic between a page and the native side into text and back. A page's call arrives as
 * the secret followed by JSON: after_secret strips the prefix, parse_page_message checks the rest,
 * and reply_text writes the answer that the script's settle function unpacks. In the other
 * direction, event_script and channel_script build calls to the global that the injected script
 * installs. The functions here keep no state between calls; listeners, channels and call numbers
 * live in the page.
 */
#include "shell/backends/gtk/bridge.h"

#include <array>
#include <charconv>
#include <utility>

#include "common/base64.h"
#include "common/strict_json.h"

namespace quarvel::shell::gtk {

// Running the script twice in a document is harmless, and without the "quarvel" message handler it
// installs nothing. A channel id joins 21 random high bits to 32 low ones, so it stays within the
// 53 bits a JavaScript number holds exactly. Channel messages may arrive out of order: index 1 is
// held until index 0 has been delivered.
std::string bridge_script(std::string_view secret) {
  // The channel is captured once, at document start, so a page script cannot swap it later;
  // both globals are non-writable and non-configurable for the same reason. The secret is an
  // argument of the outer function, so no function's text shows it.
  static constexpr std::string_view script = R"JS((function (secret) {
  "use strict";
  if (window.__QUARVEL_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.quarvel;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var page = document;
  var listeners = new Map();
  var nextCall = 1;
  var nextListener = 1;
  function toBase64(bytes) {
    var s = "";
    for (var i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  // The reply is the JSON text of [ok, value]. The two handlers are shared by every call, so a
  // call makes no closures of its own: the page's garbage per call stays near the channel's.
  function settle(reply) {
    // A document that has been navigated away from keeps its scripts; settling its calls would
    // let them run on and post to the view, which now shows its successor.
    if (!page.defaultView) return new Promise(function () {});
    var answer = JSON.parse(reply);
    if (answer[0]) return answer[1];
    throw answer[1];
  }
  function failed(e) {
    throw String((e && e.message) || e);
  }
  // Whatever goes wrong while a call is sent becomes the rejection of its promise, as it would
  // inside a promise's executor; only a value that has no JSON text is told as text.
  function invoke(command, args) {
    var message;
    try {
      message = { id: nextCall++, cmd: String(command) };
      if (args instanceof ArrayBuffer) message.raw = toBase64(new Uint8Array(args));
      else if (ArrayBuffer.isView(args))
        message.raw = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      else message.args = args === undefined ? {} : args;
    } catch (e) {
      return Promise.reject(e);
    }
    var text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    try {
      return post(secret + text).then(settle, failed);
    } catch (e) {
      return Promise.reject(e);
    }
  }
  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    var name = String(event);
    var id = nextListener++;
    var set = listeners.get(name);
    if (!set) {
      set = new Map();
      listeners.set(name, set);
    }
    set.set(id, handler);
    return Promise.resolve(function unlisten() {
      var s = listeners.get(name);
      if (!s) return;
      s.delete(id);
      if (s.size === 0) listeners.delete(name);
    });
  }
  function dispatch(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: name, id: entry[0], payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }
  // Channel ids are drawn at random, so that a message meant for a page that has since been
  // replaced cannot reach a channel of its successor.
  var channels = new Map();
  function makeChannel(callback) {
    if (typeof callback !== "function") throw new TypeError("a channel needs a callback function");
    var id;
    do {
      var words = crypto.getRandomValues(new Uint32Array(2));
      id = (words[0] & 0x1fffff) * 0x100000000 + words[1];
    } while (id === 0 || channels.has(id));
    var state = { next: 0, held: new Map(), callback: callback };
    channels.set(id, state);
    return Object.freeze({
      id: id,
      close: function () {
        channels.delete(id);
      },
      toJSON: function () {
        return { __quarvelChannel: id };
      },
    });
  }
  function deliver(id, index, message) {
    var state = channels.get(id);
    if (!state) return;
    state.held.set(index, message);
    while (state.held.has(state.next)) {
      var next = state.held.get(state.next);
      state.held.delete(state.next);
      state.next++;
      try {
        state.callback(next);
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, "__QUARVEL_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen, channel: makeChannel }),
  });
  Object.defineProperty(window, "__QUARVEL_IPC_NATIVE__", {
    value: Object.freeze({ dispatch: dispatch, channel: deliver }),
  });
})()JS";
  // The constant ends with the opening parenthesis of the call, so the quoted secret and the
  // closing text complete it. The secret must be valid UTF-8, since js_literal replaces invalid
  // bytes and the page would then post a different prefix.
  std::string out(script);
  out += js_literal(Json(std::string(secret)));
  out += ");\n";
  return out;
}

// Returns what follows the secret, or none when the text does not start with it: "abc{}" with the
// secret "abc" gives "{}". The result is a view into `text` and must not outlive it.
std::optional<std::string_view> after_secret(std::string_view text, std::string_view secret) {
  if (text.size() < secret.size()) return std::nullopt;
  // Differences are gathered over the whole secret instead of stopping at the first, so the time
  // taken does not tell how many leading bytes matched.
  unsigned char differ = 0;
  for (std::size_t i = 0; i < secret.size(); ++i)
    differ |= static_cast<unsigned char>(text[i] ^ secret[i]);
  if (differ != 0) return std::nullopt;
  return text.substr(secret.size());
}

namespace {

// Page ids are JavaScript numbers: only the integers a double holds exactly are ids.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// Zero, negative numbers, fractions and text all give none. The script counts its calls from 1, so
// zero is never a real id.
std::optional<std::uint64_t> id_of(const Json& message) {
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v >= 1 && v <= kMaxSafeInteger) return v;
  }
  return std::nullopt;
}

}  // namespace

// Checks go from the outside in. Once the id is known, each error carries it, so the failure can
// be matched to the call that caused it; earlier errors have none.
std::expected<PageMessage, BadMessage> parse_page_message(std::string_view text) {
  // Read as all outside JSON is, so a message nested too deeply never becomes a value whose
  // copies and answers would recurse past the stack.
  auto read = common::read_ordered_json(text, {.refuse_duplicate_members = false});
  if (!read)
    return std::unexpected(
        BadMessage{std::nullopt, "the IPC message is not valid JSON: " + read.error()});
  // A reference to the parsed value, so that its arguments can be moved out below without a copy.
  Json& message = *read;
  if (!message.is_object())
    return std::unexpected(BadMessage{std::nullopt, "the IPC message is not a JSON object"});
  auto id = id_of(message);
  if (!id) return std::unexpected(BadMessage{std::nullopt, "the IPC message has no valid id"});
  auto cmd = message.find("cmd");
  // The order matters: get_ref throws on a value that is not a string, so the type is tested
  // first.
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return std::unexpected(BadMessage{id, "the IPC message names no command"});
  PageMessage out;
  out.id = *id;
  out.command = cmd->get<std::string>();
  // A binary body takes precedence over "args"; the script sends one or the other. The bytes 1, 2,
  // 3 arrive as "AQID". With neither member, the payload keeps its default.
  if (auto raw = message.find("raw"); raw != message.end()) {
    if (!raw->is_string())
      return std::unexpected(BadMessage{id, "the IPC message's binary body is not base64 text"});
    auto bytes = common::base64_decode(raw->get_ref<const std::string&>());
    if (!bytes)
      return std::unexpected(BadMessage{id, "the IPC message's binary body is not valid base64"});
    out.payload = Payload::bytes(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
  } else if (auto args = message.find("args"); args != message.end()) {
    out.payload = Payload(std::move(*args));
  }
  return out;
}

namespace {

// A byte array answer as the array of numbers the page expects, written straight from the
// bytes: at most four characters a byte, with no JSON value per byte on the way.
void append_byte_numbers(std::string& out, const Json::binary_t& bytes) {
  // Room for up to three digits and a comma per byte, plus the brackets: the bytes 0 and 255
  // reserve 10 characters and write the 7 of "[0,255]".
  out.reserve(out.size() + bytes.size() * 4 + 2);
  out += '[';
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    // A byte has at most three digits, so the conversion always fits the buffer and its error code
    // needs no check.
    const auto end = std::to_chars(digits, digits + sizeof digits, bytes[i]).ptr;
    out.append(digits, end);
  }
  out += ']';
}

}  // namespace

// Writes a value as text that can stand inside a script. Only a value that is binary itself
// becomes a plain array of numbers; one nested in an object or array is written in the JSON
// library's own form.
std::string js_literal(const Json& value) {
  if (value.is_binary()) {
    std::string out;
    append_byte_numbers(out, value.get_binary());
    return out;
  }
  // The output is one line of pure ASCII, with other characters escaped. Invalid UTF-8 becomes the
  // replacement character, where the default handler would throw.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// The first element tells settle whether to return or throw the second: a result of 5 gives
// [true,5], and the error "no" gives [false,"no"].
std::string reply_text(const InvokeResult& result) {
  std::string out = result ? "[true," : "[false,";
  const Json& value = result ? *result : result.error();
  // Bytes are appended straight to the reply, which avoids the temporary string js_literal would
  // build for a large body.
  if (value.is_binary())
    append_byte_numbers(out, value.get_binary());
  else
    out += js_literal(value);
  out += ']';
  return out;
}

// Channel 7, index 0 and the message "hi" end in channel(7,0,"hi"); and the guard in front makes
// the script do nothing in a document without the bridge. Indexes must start at 0 and leave no
// gaps, because the page holds back every message after a missing one.
std::string channel_script(std::uint64_t channel, std::uint64_t index, const Json& message) {
  std::string out = "window.__QUARVEL_IPC_NATIVE__&&window.__QUARVEL_IPC_NATIVE__.channel(";
  out += std::to_string(channel);
  out += ",";
  out += std::to_string(index);
  out += ",";
  out += js_literal(message);
  out += ");";
  return out;
}

std::string event_script(std::string_view name, const Json& payload) {
  std::string out = "window.__QUARVEL_IPC_NATIVE__&&window.__QUARVEL_IPC_NATIVE__.dispatch(";
  // The name is quoted as a JSON string, so quotes or backslashes in it cannot break the script.
  // Dispatch works on a copy of the listener list, so a handler may add or remove listeners while
  // it runs.
  out += js_literal(Json(std::string(name)));
  out += ",";
  out += js_literal(payload);
  out += ");";
  return out;
}

bool is_page_of(std::string_view url, std::string_view origin) {
  return url.size() > origin.size() && url.starts_with(origin) && url[origin.size()] == '/';
}

// Translates the shell's key names to the toolkit's, matching case exactly. An empty result means
// the key has no known name, so callers must test for it.
std::string toolkit_key_name(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> names{{
      {"Comma", "comma"},
      {"Period", "period"},
      {"Slash", "slash"},
      {"Semicolon", "semicolon"},
      {"Quote", "apostrophe"},
      {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"},
      {"Backslash", "backslash"},
      {"Backquote", "grave"},
      {"Minus", "minus"},
      {"Equal", "equal"},
      {"Plus", "plus"},
      {"Space", "space"},
      {"Tab", "Tab"},
      {"Enter", "Return"},
      {"Escape", "Escape"},
      {"Backspace", "BackSpace"},
      {"Delete", "Delete"},
      {"Insert", "Insert"},
      {"Home", "Home"},
      {"End", "End"},
      {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"},
      {"ArrowUp", "Up"},
      {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"},
  }};
  // Handled apart from the table, whose size is fixed at its 26 entries; adding a name there means
  // raising that number too.
  if (key == "ArrowRight") return "Right";
  for (const auto& [canonical, name] : names)
    if (key == canonical) return std::string(name);
  // Single characters are settled here, so "F" alone is the letter and gives "f", while "F5" goes
  // on to the function keys. Letters come out in lower case, and other single characters give the
  // empty result.
  if (key.size() == 1) {
    char c = key[0];
    if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c - 'A' + 'a'));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, c);
    return {};
  }
  // Function keys keep their names.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
    // One or two characters follow the F and all must be digits: "F12" is returned unchanged,
    // while "F1a" falls through to the empty result.
    bool digits = true;
    for (char c : key.substr(1)) digits = digits && c >= '0' && c <= '9';
    if (digits) return std::string(key);
  }
  return {};
}

}  // namespace quarvel::shell::gtk
