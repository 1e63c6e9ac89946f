#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::common {

// What kind of host a parsed URL carries; `empty` is the empty host of "file:///path".
enum class HostKind { domain, ipv4, ipv6, opaque, empty };

// An absolute URL parsed and normalised the way browsers do (WHATWG URL standard): scheme and
// domain lower-cased, IPv4 shorthand ("127.1", "0x7f.1") expanded, IPv6 compressed, the
// scheme's default port dropped, "." and ".." segments resolved, and every component
// percent-encoded with its own set. Components hold their serialized form.
struct Url {
  std::string scheme;  // lower case, without the ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized; IPv6 keeps its brackets; absent for "mailto:x"
  HostKind host_kind = HostKind::empty;
  std::optional<std::uint16_t> port;    // absent when not given or equal to the scheme's default
  std::string path;                     // "/a/b", or the opaque path of "mailto:x"
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'
  bool opaque_path = false;

  // One of http, https, ws, wss, ftp, file: the schemes whose authority and path the standard
  // parses specially.
  bool is_special() const;
  // The host as a resolver wants it: IPv6 without brackets; empty when there is no host.
  std::string hostname() const;
  // The port, or the scheme's default port when none is given.
  std::optional<std::uint16_t> port_or_default() const;
  // Path and query as they go into an HTTP request line.
  std::string path_and_query() const;
  std::string href() const;
};

// The default port of a special scheme ("http" → 80); none for other schemes and "file".
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL. Leading and trailing C0 controls and spaces are trimmed and tabs and
// line breaks removed, as the standard asks. The error text names the failure the way URL
// parsers commonly do ("relative URL without a base", "empty host", "invalid port number",
// "invalid IPv6 address", ...): callers pass it on to users and peers as it stands.
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view input);

// One name and value of an application/x-www-form-urlencoded text.
struct FormPair {
  std::string name;
  std::string value;
};

// Decodes a form-encoded text (a URL's query) the way browsers encode it: pairs split on "&",
// empty pieces skipped, the name ends at the first "=", "+" is a space, and "%" followed by two
// hex digits is a byte (any other "%" stays as it is). Pairs keep their order, repeats included.
// The decoded bytes must be UTF-8; the error says which pair is not.
[[nodiscard]] std::expected<std::vector<FormPair>, std::string> parse_form_urlencoded(
    std::string_view input);

// The setters of a URL's path and query, as the standard's pathname and search setters act on
// a URL with a host: the path is parsed as from the path start (a special URL's path without a
// leading "/" starts at the root, "." and ".." segments resolve, "?" and "#" are
// percent-encoded); the query text is percent-encoded with the query set, none removes it.
// Scheme, host, port and fragment stay. Fails for a URL without a host.
[[nodiscard]] std::expected<Url, std::string> with_path(const Url& url, std::string_view path);
[[nodiscard]] std::expected<Url, std::string> with_query(const Url& url,
                                                         std::optional<std::string_view> query);

// `text` made safe to stand as one path segment or one query value: every byte but ASCII
// letters, digits and -._~!'()* is percent-encoded ("%" and "/" included), as the standard's
// component percent-encode set asks.
std::string percent_encode_component(std::string_view text);

// The URL as logs and error texts may show it: without user info, query and fragment, which
// carry credentials in signed and authenticated links. Text that does not parse is cut the
// same way by its separators.
std::string url_for_log(std::string_view input);

}  // namespace quarvel::common
