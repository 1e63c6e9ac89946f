#pragma once

// What the router reads from a request before any route runs: the parts of its target, the
// query of the callback, and whether the request is addressed to this machine at all. Plain
// functions of the request's text, with neither the HTTP library nor the application.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel::auth_server {

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;  // none when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A plain-text answer of status 400 carrying `text`.
HttpAnswer bad_request_answer(std::string text);

// What the router needs of a request's head.
struct RequestHead {
  std::string method;
  std::string target;
  unsigned version = 11;           // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::string> hosts;  // the value of every Host field, in order
};

// A request target split into its parts: origin form ("/path?query") or absolute form
// ("http://host:port/path?query"), whose authority is kept.
struct RequestTarget {
  std::string path;
  std::string query;                     // without the '?'
  std::optional<std::string> authority;  // absolute form only: the host and port it names
};

// Fails for an absolute-form target that is not a URL.
[[nodiscard]] std::expected<RequestTarget, std::string> split_target(std::string_view target);

// The query of "/auth/callback" decoded as a form: "+" is a space, percent escapes are bytes, and
// a name given twice keeps its last value. Fails when the decoded bytes are not UTF-8.
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> decode_query(
    std::string_view query);

// The refusal of a request that does not say plainly it is addressed to this machine's loopback
// interface, or nothing when it does. The authority of an absolute-form target decides when
// there is one, else the Host field. Two Host fields, or none in an HTTP/1.1 request, are a bad
// request (400); an authority that is not a loopback name is forbidden (403).
[[nodiscard]] std::optional<HttpAnswer> refuse_misaddressed(const RequestHead& head,
                                                            const RequestTarget& target);

// Whether a Host header names this machine's loopback interface ("127.0.0.1", "localhost" or
// "[::1]", with or without a port).
bool is_loopback_host(std::string_view host);

}  // namespace quarvel::auth_server
