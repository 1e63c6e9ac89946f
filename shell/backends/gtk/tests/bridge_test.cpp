/*
 * Checks the text that crosses between a page and the GTK bridge by calling free functions on
 * literal strings, with no window opened. Inbound, after_secret strips the secret and
 * parse_page_message turns the rest into an id, a command and a JSON or raw payload, or into an
 * error. Outbound, event_script yields JavaScript and reply_text yields JSON. The tests share no
 * state and can run in any order.
 */
#include "shell/backends/gtk/bridge.h"

#include <gtest/gtest.h>

namespace quarvel::shell::gtk {
namespace {

TEST(PageMessage, ReadsCallsAndRefusesMalformedOnes) {
  auto call = parse_page_message(R"({"id":7,"cmd":"plugin:misc|md5_hash","args":{"text":"a"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->command, "plugin:misc|md5_hash");
  EXPECT_EQ(call->payload.json(), Json({{"text", "a"}}));

  auto no_args = parse_page_message(R"({"id":1,"cmd":"ping"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->payload.json(), Json::object());

  // Raw bytes travel as base64: AAH/ decodes to the three bytes 0, 1 and 255.
  auto raw = parse_page_message(R"({"id":2,"cmd":"write","raw":"AAH/"})");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->payload.is_raw());
  EXPECT_EQ(raw->payload.raw(), (std::vector<std::uint8_t>{0, 1, 255}));

  struct Case {
    const char* text;
    std::optional<std::uint64_t> id;  // an answerable message keeps its id
  };
  // An id of zero, below zero, with a fraction or of 2 to the 53rd, where JavaScript numbers stop
  // counting exactly, leaves nothing to answer to. From the first id 4 on, the id is good and the
  // command or raw bytes are not, so the error must carry the id back.
  const Case bad[] = {
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"cmd":"x"})", std::nullopt},
      {R"({"id":0,"cmd":"x"})", std::nullopt},
      {R"({"id":-3,"cmd":"x"})", std::nullopt},
      {R"({"id":1.5,"cmd":"x"})", std::nullopt},
      {R"({"id":9007199254740992,"cmd":"x"})", std::nullopt},
      {R"({"id":4})", 4},
      {R"({"id":4,"cmd":""})", 4},
      {R"({"id":4,"cmd":17})", 4},
      {R"({"id":5,"cmd":"w","raw":"@@@"})", 5},
      {R"({"id":5,"cmd":"w","raw":[1]})", 5},
  };
  for (const auto& c : bad) {
    auto r = parse_page_message(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().id, c.id) << c.text;
    EXPECT_FALSE(r.error().error.empty());
  }
}

// A message is read as all JSON from outside: nested at most 128 levels, the message's own
// object included, so no command copies or answers a value deeper than that.
TEST(PageMessage, IsRefusedWhenNestedTooDeeply) {
  // The arrays sit inside the message object, so the whole is args_depth + 1 deep: 127 gives 128,
  // just allowed, and 128 gives 129, refused.
  const auto message = [](std::size_t args_depth) {
    return R"({"id":3,"cmd":"plugin:event|emit","args":)" + std::string(args_depth, '[') +
           std::string(args_depth, ']') + "}";
  };
  auto deepest = parse_page_message(message(127));
  ASSERT_TRUE(deepest) << deepest.error().error;
  EXPECT_EQ(deepest->id, 3u);
  for (const std::size_t depth : {std::size_t{128}, std::size_t{100'000}}) {
    auto r = parse_page_message(message(depth));
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error().error, "the IPC message is not valid JSON: nesting deeper than 128 levels");
  }
}

// Event scripts are evaluated as JavaScript: a payload must stay one literal. Replies are parsed
// as JSON by the page: [ok, value], invalid UTF-8 replaced rather than refused.
TEST(PageScripts, KeepPayloadsInsideTheirLiteral) {
  // The literal is split after \xa8 because a hex escape takes in all hex digits that follow it,
  // and the b would be read as one.
  Json tricky = {{"text",
                  "a\xe2\x80\xa8"
                  "b\"</script>\\"},
                 {"bad", std::string("\xff\xfe")}};
  auto ev = event_script("e", tricky);
  EXPECT_EQ(ev.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_NE(ev.find("\\u2028"), std::string::npos);
  // Read as signed char, a byte above 0x7f would be negative and pass this check.
  for (unsigned char c : ev) EXPECT_LT(c, 0x80);
  // The leading guard makes the script do nothing in a page that lacks the bridge object.
  EXPECT_TRUE(ev.starts_with("window.__QUARVEL_IPC_NATIVE__&&"));

  auto ok = Json::parse(reply_text(InvokeResult(tricky)));
  ASSERT_TRUE(ok.is_array());
  EXPECT_EQ(ok[0], true);
  EXPECT_EQ(ok[1]["text"], tricky["text"]);
  // The bytes ff and fe are replaced one by one, which gives two U+FFFD characters.
  EXPECT_EQ(ok[1]["bad"], "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(reply_text(std::unexpected(Json("Command x not found"))),
            "[false,\"Command x not found\"]");

  // A byte array answer is an array of numbers to the page, as a JSON array would be.
  const std::vector<std::uint8_t> bytes = {0, 9, 10, 99, 100, 255};
  EXPECT_EQ(reply_text(InvokeResult(Json::binary(bytes))), "[true,[0,9,10,99,100,255]]");
  EXPECT_EQ(reply_text(InvokeResult(Json::binary({}))), "[true,[]]");
  EXPECT_EQ(js_literal(Json::binary(bytes)), Json(bytes).dump());

  auto named = event_script("gateway:status-changed", Json{{"n", 1}});
  EXPECT_NE(named.find(".dispatch(\"gateway:status-changed\",{\"n\":1});"), std::string::npos);
}

TEST(PageOrigin, OnlyPagesUnderTheOriginBelongToIt) {
  const std::string origin = "quarvel-app://localhost";
  EXPECT_TRUE(is_page_of("quarvel-app://localhost/main", origin));
  EXPECT_TRUE(is_page_of("quarvel-app://localhost/", origin));
  // A page needs the slash after the origin. Comparing the prefix alone would also accept the next
  // two addresses, where localhost is the start of a longer host name or a user name before the @.
  EXPECT_FALSE(is_page_of("quarvel-app://localhost", origin));
  EXPECT_FALSE(is_page_of("quarvel-app://localhost.evil.example/main", origin));
  EXPECT_FALSE(is_page_of("quarvel-app://localhost@evil.example/", origin));
  EXPECT_FALSE(is_page_of("http://127.0.0.1/quarvel-app://localhost/", origin));
  EXPECT_FALSE(is_page_of("", origin));
}

// Only a message that begins with the whole secret is a call; the call is what follows it.
TEST(PageMessage, IsACallOnlyAfterTheBridgesSecret) {
  const std::string secret = "5f0c6a1e-93b2-4c1d-8e7f-0a1b2c3d4e5f";
  const std::string call = R"({"id":1,"cmd":"ping"})";
  struct Case {
    std::string text;
    std::optional<std::string_view> expected;
  };
  // The secret alone gives an empty call, which is not the same as nullopt. The expected views
  // point into the local call string, which outlives this table.
  const Case cases[] = {
      {secret + call, call},
      {secret, ""},
      {call, std::nullopt},
      {"", std::nullopt},
      {secret.substr(0, secret.size() - 1), std::nullopt},
      {"X" + secret.substr(1) + call, std::nullopt},
      {secret.substr(0, secret.size() - 1) + "X" + call, std::nullopt},
      {call + secret, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(after_secret(c.text, secret), c.expected) << c.text;
}

TEST(AcceleratorKeys, MapToToolkitNames) {
  // Letters become lower case, digits and function keys stay as they are, and named keys take
  // their GDK names. An unknown key, such as an F without a number, gives an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"A", "a"},
      {"Q", "q"},
      {"0", "0"},
      {"F5", "F5"},
      {"F12", "F12"},
      {"Comma", "comma"},
      {"Plus", "plus"},
      {"Space", "space"},
      {"Enter", "Return"},
      {"ArrowUp", "Up"},
      {"ArrowRight", "Right"},
      {"PageDown", "Page_Down"},
      {"Backquote", "grave"},
      {"Nonsense", ""},
      {"Fx", ""},
  };
  for (const auto& [key, name] : cases) EXPECT_EQ(toolkit_key_name(key), name) << key;
}

}  // namespace
}  // namespace quarvel::shell::gtk
