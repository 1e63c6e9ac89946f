/*
 * Turns a request's head into a complete answer. route_request checks the target, the address, the
 * path and the method, in that order, and only then calls one of two handlers. The callback
 * handler passes a sign-in to the application as an event and answers with an HTML page; the
 * profile handler reads the auth store and answers with JSON.
 */
#include "plugins/auth-server/src/routes.h"

#include <fmt/format.h>

#include "common/md5.h"
#include "common/strict_json.h"
#include "log/log.h"
#include "platform/crypto.h"
#include "plugins/auth-server/src/pages.h"
#include "plugins/auth-server/src/server.h"
#include "shell/plugins/store.h"

namespace quarvel::auth_server {

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json";

// A missing key and an empty value look the same to the caller. The empty string is static because
// a reference is returned; otherwise the result points into the query and lives only as long as
// the map does.
const std::string& value_of(const std::map<std::string, std::string>& query, const char* key) {
  static const std::string empty;
  auto it = query.find(key);
  return it == query.end() ? empty : it->second;
}

// The status is 200 for the failure page too: the outcome is told by the page's text, not by the
// status.
HttpAnswer page(std::string_view html) {
  return HttpAnswer{200, kHtml, std::string(html), {}};
}

HttpAnswer unauthorized() {
  return HttpAnswer{401, kJson, "null", {}};
}

}  // namespace

HttpAnswer handle_auth_callback(const shell::AppHandle& app,
                                const std::map<std::string, std::string>& query) {
  const std::string& token = value_of(query, "token");
  const std::string& state = value_of(query, "state");
  const std::string& signature = value_of(query, "signature");
  // Only whether each is present: the values are credentials.
  log::info(kServerTarget,
            fmt::format("[AuthServer] Received an auth callback: has_token={}, has_state={}, "
                        "has_signature={}",
                        !token.empty(), !state.empty(), !signature.empty()));
  if (token.empty() || state.empty() || signature.empty()) return page(failure_page());

  const std::string expected = common::md5_hex(token + ":" + state + ":" + token);
  if (!platform::constant_time_equal(expected, signature)) return page(failure_page());

  // The event carries the token and the state but not the signature, and it is emitted only after
  // the comparison above has succeeded.
  shell::Json payload = shell::Json::object();
  payload["token"] = token;
  payload["state"] = state;
  (void)app.emit(kCallbackEvent, payload);  // the page is the browser's answer either way
  return page(success_page());
}

HttpAnswer handle_auth_profile(const shell::AppHandle& app) {
  auto store = shell::store::StoreCollection::of(app).open(kAuthStore);
  if (!store) {
    log::warn(kServerTarget, "[AuthServer] Failed to open the auth store: " + store.error());
    return unauthorized();
  }
  auto token = (*store)->get("token");
  auto profile = (*store)->get("profile");
  // The type is tested before get_ref, which requires a string. A missing token, a missing
  // profile, a token of another type and an empty token all give the same 401; the profile itself
  // may be any JSON value.
  if (!token || !profile || !token->is_string() || token->get_ref<const std::string&>().empty())
    return unauthorized();
  shell::Json answer = shell::Json::object();
  answer["profile"] = std::move(*profile);
  answer["token"] = std::move(*token);
  return HttpAnswer{200, kJson, common::json_text(answer), {}};
}

HttpAnswer route_request(const shell::AppHandle& app, const RequestHead& head) {
  auto target = split_target(head.target);
  if (!target) return bad_request_answer("Invalid request target");
  // Checked before the path, so a misaddressed request gets the same refusal whether or not the
  // path exists.
  if (auto refused = refuse_misaddressed(head, *target)) return std::move(*refused);

  const bool callback = target->path == "/auth/callback";
  // The path is settled before the method: POST to an unknown path gives 404, while POST to
  // "/auth/callback" gives 405 with the Allow header.
  if (!callback && target->path != "/auth/profile") return HttpAnswer{404, {}, {}, {}};
  if (head.method != "GET" && head.method != "HEAD")
    return HttpAnswer{405, {}, {}, {{"Allow", "GET,HEAD"}}};
  // The profile route leaves before the query is decoded, so a malformed query there is ignored,
  // while on the callback it is a 400.
  if (!callback) return handle_auth_profile(app);

  auto query = decode_query(target->query);
  if (!query) return bad_request_answer("Failed to deserialize query string: " + query.error());
  return handle_auth_callback(app, *query);
}

}  // namespace quarvel::auth_server
