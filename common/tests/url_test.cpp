/*
 * Runs the URL parser, the form reader, the component encoder and the log trimmer over tables of
 * literal inputs and expected strings. The table of accepted URLs parses its own output a second
 * time, so it checks both the serialization and its stability. The table of refused URLs asks for
 * a non-empty message but not for its wording. A change to a parsing rule in the URL code should
 * show up here as a changed string.
 */
#include "common/url.h"

#include <gtest/gtest.h>

#include <utility>

namespace quarvel::common {
namespace {

TEST(ParseUrl, NormalisesToTheSerializationBrowsersProduce) {
  struct Case {
    const char* in;
    const char* href;
  } cases[] = {
      // scheme and domain lower-cased, default port dropped, empty path becomes "/"
      {"HTTP://Example.COM", "http://example.com/"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"ws://127.0.0.1:80/socket", "ws://127.0.0.1/socket"},
      {"wss://h:443", "wss://h/"},
      {"ws://127.0.0.1:0051834/x", "ws://127.0.0.1:51834/x"},
      {"ftp://h:21/", "ftp://h/"},
      // surrounding controls and spaces trimmed, tabs and line breaks dropped anywhere
      {"  \t http://exa\nmple.com/a\tb \x01", "http://example.com/ab"},
      // backslashes and extra slashes in special URLs
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"https:example.com/x", "https://example.com/x"},
      {"http:///h//p", "http://h//p"},
      // userinfo
      {"http://user:pa ss@h/", "http://user:pa%20ss@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://:@h/", "http://h/"},
      {"http://u:p:q@h/", "http://u:p%3Aq@h/"},
      // IPv4 forms
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://192.168.0x00.1", "http://192.168.0.1/"},
      // IPv6
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[1:0::]/", "http://[1::]/"},
      // percent-encoding sets per component
      {"http://h/a b/\"<>`{}?q=\"'<>`#f \"<>`",
       "http://h/a%20b/%22%3C%3E%60%7B%7D?q=%22%27%3C%3E`#f%20%22%3C%3E%60"},
      {"foo://h/?q='", "foo://h/?q='"},
      {"http://h/é?é#é", "http://h/%C3%A9?%C3%A9#%C3%A9"},
      {"http://h/%zz%41", "http://h/%zz%41"},
      {"http://ex%41mple.com/", "http://example.com/"},
      // dot segments
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/b/..", "http://h/a/"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a/%2e%2E/b/%2e", "http://h/b/"},
      {"http://h/a/.%2e/b", "http://h/b"},
      // query and fragment
      {"http://h?", "http://h/?"},
      {"http://h#", "http://h/#"},
      {"http://h/p?a=1&b=2#frag#more", "http://h/p?a=1&b=2#frag#more"},
      // non-special and opaque paths
      {"quarvel://auth/callback?token=1", "quarvel://auth/callback?token=1"},
      {"Quarvel://Auth/", "quarvel://Auth/"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"sc:a b ?q", "sc:a b%20?q"},
      {"foo:/a/../b", "foo:/b"},
      {"foo://", "foo://"},
      {"foo:////x", "foo:////x"},
      {"foo:/.//x", "foo:/.//x"},
      // file URLs
      {"file:///C:/x/../../y", "file:///C:/y"},
      {"file://localhost/etc", "file:///etc"},
      {"file:/a", "file:///a"},
      {"file://C|/a", "file:///C:/a"},
      // domains with non-ASCII labels go to Punycode
      {"http://bücher.example/", "http://xn--bcher-kva.example/"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    // ASSERT rather than EXPECT, since the next line dereferences the result. It leaves the whole
    // test, so cases after a refused one do not run.
    ASSERT_TRUE(url.has_value()) << c.in << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.in;
    // The serialization is a fixed point.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value()) << c.href;
    EXPECT_EQ(again->href(), c.href);
  }
}

TEST(ParseUrl, RefusesWhatTheStandardRefuses) {
  const char* cases[] = {
      "",
      "   ",
      "no-scheme",
      "/relative/path",
      "1http://h/",
      "ht tp://h/",
      "http://",
      "http:///",
      "ws://:80/",
      "http://u@/",
      "http://h:65536/",
      "http://h:99999999999999999999/",
      "http://h:8x/",
      "http://h:-1/",
      "http://[::1/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[1::2::3]/",
      "http://[::1.2.3]/",
      "http://[:1]/",
      "http://1.2.3.256/",
      "http://1.2.3.4.5/",
      "http://0x100000000/",
      "http://256.1.1/",
      "http://1.2.3.09/",
      "http://a b/",
      "http://a<b/",
      "http://a%25b/",
      "http://a%00b/",
      "http://%zz/",
      "foo://a b/",
      "foo://[x]/",
      "http://h/\xff",
  };
  for (const char* in : cases) {
    auto url = parse_url(in);
    // An unexpected success prints the serialization it produced. The ternary is needed because
    // href() can be called only when a value is present.
    EXPECT_FALSE(url.has_value()) << in << " -> " << (url ? url->href() : "");
    // EXPECT_FALSE lets the test go on after a failure, so the error may be read only after
    // checking again that there is one.
    if (!url) {
      EXPECT_FALSE(url.error().empty()) << in;
    }
  }
}

TEST(ParseUrl, ExposesComponents) {
  auto url = parse_url("WS://User:Pw@[::1]:9000/a/b?x=1#top");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->scheme, "ws");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Pw");
  // The stored host keeps its brackets, ready to be written into a URL; hostname() below strips
  // them.
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->host_kind, HostKind::ipv6);
  EXPECT_EQ(url->hostname(), "::1");
  // Comparing the optional with a plain number also proves that it holds a value, since an empty
  // optional equals no number.
  EXPECT_EQ(url->port, 9000);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "top");
  EXPECT_EQ(url->path_and_query(), "/a/b?x=1");
  EXPECT_TRUE(url->is_special());

  auto plain = parse_url("https://example.com");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->host_kind, HostKind::domain);
  EXPECT_FALSE(plain->port.has_value());
  // The port stays empty when the URL names none, and the number 443 comes from the scheme at the
  // time of the call.
  EXPECT_EQ(plain->port_or_default(), 443);
  EXPECT_FALSE(plain->query.has_value());
  EXPECT_FALSE(plain->fragment.has_value());

  auto empty_query = parse_url("http://h/?#");
  ASSERT_TRUE(empty_query.has_value());
  // A query that is present but empty is kept apart from a missing one: this comparison would fail
  // on an empty optional. The difference decides whether href() writes a bare question mark.
  EXPECT_EQ(empty_query->query, "");
  EXPECT_EQ(empty_query->fragment, "");

  // With two parts, the first fills the top byte and the last fills the remaining three: 0x7f
  // gives 127 and 1 gives 0.0.1.
  auto v4 = parse_url("http://0x7f.1:8080");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->host_kind, HostKind::ipv4);
  EXPECT_EQ(v4->hostname(), "127.0.0.1");

  // No slash follows the scheme, so the rest is an opaque path: the at sign stays in it and no
  // user name or host is split off.
  auto opaque = parse_url("mailto:a@b");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_FALSE(opaque->host.has_value());
  EXPECT_EQ(opaque->path, "a@b");
  EXPECT_FALSE(opaque->is_special());
}

TEST(ParseForm, DecodesPairsAsBrowsersEncodeThem) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The order of pairs and repeated names must survive, hence a vector of pairs and not a map. In
  // "&&a&=x&b=" the empty pieces are skipped, "a" gets an empty value and "=x" gets an empty name.
  // Broken escapes such as %zz and %4 stay as written.
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"&&a&=x&b=", {{"a", ""}, {"", "x"}, {"b", ""}}},
      {"k=a+b%2Bc", {{"k", "a b+c"}}},
      {"s=a%3Ab%3a", {{"s", "a:b:"}}},
      {"p=%zz%4&q=100%", {{"p", "%zz%4"}, {"q", "100%"}}},
      {"x=a=b", {{"x", "a=b"}}},
      {"%E2%9C%93=%C3%A9", {{"\xE2\x9C\x93", "\xC3\xA9"}}},
  };
  for (const auto& [input, expected] : cases) {
    auto got = parse_form_urlencoded(input);
    ASSERT_TRUE(got.has_value()) << input;
    Pairs pairs;
    // Copied into standard pairs so that the whole list can be compared, and printed on failure,
    // in one step.
    for (const auto& p : *got) pairs.emplace_back(p.name, p.value);
    EXPECT_EQ(pairs, expected) << input;
  }
  // The escapes themselves are well formed; it is the decoded bytes that are refused. ED A0 80
  // would encode a surrogate, which UTF-8 does not allow.
  for (const char* bad : {"t=%FF", "%C3=x", "a=1&b=%ED%A0%80"})
    EXPECT_FALSE(parse_form_urlencoded(bad).has_value()) << bad;
}

TEST(PercentEncodeComponent, LeavesOnlyUnreservedBytesAndRoundTripsThroughTheFormReader) {
  for (const auto& [input, expected] : std::vector<std::pair<std::string, std::string>>{
           {"windows-x86_64", "windows-x86_64"},
           {"AZaz09-._~!'()*", "AZaz09-._~!'()*"},
           {"a&b=c#d?e", "a%26b%3Dc%23d%3Fe"},
           {"../admin/x", "..%2Fadmin%2Fx"},
           {"50% +1,$;:@", "50%25%20%2B1%2C%24%3B%3A%40"},
           {"\\x\xC3\xA9\n", "%5Cx%C3%A9%0A"},
       }) {
    EXPECT_EQ(percent_encode_component(input), expected) << input;
    // The encoded text is used as a form value, so a raw ampersand, plus or percent sign left in
    // it would split or change the value. One pair equal to the input shows that none was.
    auto back = parse_form_urlencoded("k=" + expected);
    ASSERT_TRUE(back && back->size() == 1) << input;
    EXPECT_EQ(back->front().value, input);
  }
}

TEST(UrlForLog, DropsUserInfoQueryAndFragment) {
  // The [bad case fails to parse because its bracket is never closed, so it takes the text-cutting
  // path: the query goes first, then everything between "://" and the at sign.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://user:pw@host.example/a/b?sig=secret#frag", "https://host.example/a/b"},
      {"http://127.0.0.1:8080/file.bin", "http://127.0.0.1:8080/file.bin"},
      {"http://tok@h/x?", "http://h/x"},
      // Text that does not parse is cut by its separators all the same.
      {"http://us:er@[bad/x?key=1", "http://[bad/x"},
      {"not a url?token=1", "not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_for_log(in), out) << in;
}

}  // namespace
}  // namespace quarvel::common
