#include "plugins/auth-server/src/routes.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/md5.h"
#include "common/strict_json.h"
#include "common/url.h"
#include "log/log.h"
#include "plugins/auth-server/src/pages.h"
#include "plugins/auth-server/src/server.h"
#include "shell/plugins/store.h"

namespace quarvel::auth_server {

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json";

const std::string& value_of(const std::map<std::string, std::string>& query, const char* key) {
  static const std::string empty;
  auto it = query.find(key);
  return it == query.end() ? empty : it->second;
}

// Equal length and equal bytes, in a time that does not depend on where they differ.
bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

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
  if (!same_text(expected, signature)) return page(failure_page());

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
  if (!token || !profile || !token->is_string() || token->get_ref<const std::string&>().empty())
    return unauthorized();
  shell::Json answer = shell::Json::object();
  answer["profile"] = std::move(*profile);
  answer["token"] = std::move(*token);
  return HttpAnswer{200, kJson, common::json_text(answer), {}};
}

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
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
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

HttpAnswer route_request(const shell::AppHandle& app, std::string_view method,
                         std::string_view target, std::string_view host) {
  if (!host.empty() && !is_loopback_host(host))
    return HttpAnswer{403,
                      "text/plain; charset=utf-8",
                      "This server answers only requests addressed to the loopback interface",
                      {}};

  std::string_view path = target;
  std::string_view query;
  std::string absolute;  // keeps an absolute-form target's parts alive
  if (!target.starts_with('/')) {
    auto url = common::parse_url(target);
    if (!url) return HttpAnswer{400, "text/plain; charset=utf-8", "Invalid request target", {}};
    absolute = url->path + (url->query ? "?" + *url->query : std::string());
    target = absolute;
    path = target;
  }
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }

  const bool callback = path == "/auth/callback";
  if (!callback && path != "/auth/profile") return HttpAnswer{404, {}, {}, {}};
  if (method != "GET" && method != "HEAD") return HttpAnswer{405, {}, {}, {{"Allow", "GET,HEAD"}}};
  if (!callback) return handle_auth_profile(app);

  auto pairs = common::parse_form_urlencoded(query);
  if (!pairs)
    return HttpAnswer{400,
                      "text/plain; charset=utf-8",
                      "Failed to deserialize query string: " + pairs.error(),
                      {}};
  std::map<std::string, std::string> decoded;
  for (auto& p : *pairs) decoded.insert_or_assign(std::move(p.name), std::move(p.value));
  return handle_auth_callback(app, decoded);
}

}  // namespace quarvel::auth_server
