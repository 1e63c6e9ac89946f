#pragma once

// The callback server's two routes and the router around them. Independent of the HTTP
// library: the server hands in the request line's parts and sends back what comes out.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.h"

namespace quarvel::auth_server {

inline constexpr const char* kCallbackEvent = "auth-server://callback";
inline constexpr const char* kAuthStore = "auth.json";

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;  // none when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// GET /auth/callback with its decoded query: the success page and the callback event when the
// signature matches, else the failure page.
HttpAnswer handle_auth_callback(const shell::AppHandle& app,
                                const std::map<std::string, std::string>& query);

// GET /auth/profile: the stored profile and token from the sign-in store, or 401 with null.
HttpAnswer handle_auth_profile(const shell::AppHandle& app);

// The router: GET and HEAD on the two paths (HEAD gets GET's head; the server drops the body),
// 405 with Allow for other methods there, 404 elsewhere, 400 for a query that does not decode.
// `host` is the request's Host header (empty when it had none).
HttpAnswer route_request(const shell::AppHandle& app, std::string_view method,
                         std::string_view target, std::string_view host);

// Whether a Host header names this machine's loopback interface ("127.0.0.1", "localhost" or
// "[::1]", with or without a port).
bool is_loopback_host(std::string_view host);

}  // namespace quarvel::auth_server
