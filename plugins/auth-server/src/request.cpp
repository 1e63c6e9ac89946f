/*
 * Takes the text of a request apart and judges whom it is addressed to. split_target has to run
 * first, because refuse_misaddressed prefers the authority found there over the Host field. Bad
 * input comes back as an error text or a ready answer.
 */
#include "plugins/auth-server/src/request.h"

#include "common/url.h"

namespace quarvel::auth_server {

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

}  // namespace

HttpAnswer bad_request_answer(std::string text) {
  return HttpAnswer{400, kText, std::move(text), {}};
}

// Compares the whole name once the port is cut off, so "LOCALHOST:8080" passes while a longer name
// that merely begins with "localhost" does not.
bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  // An IPv6 literal contains colons itself, so the bracketed form is handled before any search for
  // a port. In "[::1]:8080" the bracket closes at index 4, the rest is ":8080" and the name kept
  // is "[::1]". Anything but a port after the bracket is refused.
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    name = name.substr(0, close + 1);
  } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  std::string lower(name);
  // Host names ignore case. Folding only A to Z by hand keeps the result independent of the
  // locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

std::expected<RequestTarget, std::string> split_target(std::string_view target) {
  RequestTarget parts;
  if (target.starts_with('/')) {
    const auto q = target.find('?');
    // Without a "?" q is npos and substr takes the whole target. Only the first "?" splits:
    // "/a?b=1?c" gives the query "b=1?c".
    parts.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) parts.query = std::string(target.substr(q + 1));
    return parts;
  }
  auto url = common::parse_url(target);
  if (!url) return std::unexpected(url.error());
  parts.path = std::move(url->path);
  parts.query = url->query.value_or("");
  std::string authority = url->host.value_or("");
  // The port is put back so that the authority has the same form as a Host field, for example
  // "localhost:8080".
  if (url->port) authority += ":" + std::to_string(*url->port);
  parts.authority = std::move(authority);
  return parts;
}

std::expected<std::map<std::string, std::string>, std::string> decode_query(
    std::string_view query) {
  auto pairs = common::parse_form_urlencoded(query);
  if (!pairs) return std::unexpected(pairs.error());
  std::map<std::string, std::string> decoded;
  for (auto& p : *pairs) decoded.insert_or_assign(std::move(p.name), std::move(p.value));
  return decoded;
}

std::optional<HttpAnswer> refuse_misaddressed(const RequestHead& head,
                                              const RequestTarget& target) {
  // Counted before the authority is chosen, so two Host fields are refused even when an
  // absolute-form target would have decided.
  if (head.hosts.size() > 1) return bad_request_answer("A request may carry only one Host header");
  if (head.hosts.empty() && head.version >= 11)
    return bad_request_answer("An HTTP/1.1 request needs a Host header");
  const std::string_view authority =
      target.authority ? std::string_view(*target.authority)
                       : (head.hosts.empty() ? std::string_view() : head.hosts.front());
  // No authority at all (HTTP/1.0 without Host, or an empty one) names no other site: only a
  // client on this machine sends that, never a browser.
  if (authority.empty() || is_loopback_host(authority)) return std::nullopt;
  return HttpAnswer{
      403, kText, "This server answers only requests addressed to the loopback interface", {}};
}

}  // namespace quarvel::auth_server
