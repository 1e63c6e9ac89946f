#pragma once

// The callback server's two routes and the router around them. Independent of the HTTP
// library: the server hands in the request's head and sends back what comes out.

#include <map>
#include <string>

#include "plugins/auth-server/src/request.h"
#include "shell/app.h"

namespace quarvel::auth_server {

inline constexpr const char* kCallbackEvent = "auth-server://callback";
inline constexpr const char* kAuthStore = "auth.json";

// GET /auth/callback with its decoded query: the success page and the callback event when the
// signature matches, else the failure page.
HttpAnswer handle_auth_callback(const shell::AppHandle& app,
                                const std::map<std::string, std::string>& query);

// GET /auth/profile: the stored profile and token from the sign-in store, or 401 with null.
HttpAnswer handle_auth_profile(const shell::AppHandle& app);

// The router: the address check above, then GET and HEAD on the two paths (HEAD gets GET's
// head; the server drops the body), 405 with Allow for other methods there, 404 elsewhere, 400
// for a target or a query that does not decode.
HttpAnswer route_request(const shell::AppHandle& app, const RequestHead& head);

}  // namespace quarvel::auth_server
