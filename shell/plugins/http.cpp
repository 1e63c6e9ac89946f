/*
 * Performs HTTP requests for a page in separate steps: one command checks and stores a request,
 * the next sends it, and another collects the body of the answer. The steps are tied together by
 * numeric ids kept in one shared table behind a mutex. Transfers run away from the command
 * handler, with the mutex free, so other commands go on meanwhile and a cancel can reach a running
 * transfer through an atomic flag. Redirects are followed by hand, with the scope consulted again
 * for each new target.
 */
#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "common/curl_sockets.h"
#include "common/url.h"
#include "shell/app.h"
#include "shell/args.h"
#include "shell/plugins/ready_made.h"

namespace quarvel::shell::plugins {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr long kDefaultRedirects = 20;

// Shared by the table and the running transfer, so erasing the table entry does not end its life.
// After it is stored only the last two fields change.
struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::vector<std::uint8_t>> body;
  long connect_timeout_ms = 0;
  long max_redirections = kDefaultRedirects;
  // Atomic because the transfer polls it without holding the table's mutex.
  std::atomic<bool> cancelled{false};
  // Read and written only under the table's mutex; it stops a request from being sent twice.
  bool sent = false;
};

// The callbacks fill the status text, headers and body during a transfer; the status and final URL
// are added after it.
struct Response {
  long status = 0;
  std::string status_text;
  std::string url;
  Headers headers;
  std::vector<std::uint8_t> body;
};

// Requests made by `fetch` until they are sent or cancelled, and bodies of answered requests
// until they are read or dropped. Both are keyed by the resource ids the page holds.
struct HttpState {
  std::mutex mutex;
  // One counter serves both maps, so a request and a body do not share an id until the counter
  // wraps around.
  std::uint32_t next_rid = 1;
  std::map<std::uint32_t, std::shared_ptr<Request>> requests;
  std::map<std::uint32_t, std::vector<std::uint8_t>> bodies;
};

// Checks methods and header names. An empty text is refused, as are spaces, colons and control
// characters, which would break up the request line or the header.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) ||
          std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
      return false;
  return true;
}

// A NUL is refused as well because the header line is later passed on as a C string, which would
// end there.
bool safe_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool web_scheme(const common::Url& url) {
  return url.scheme == "http" || url.scheme == "https";
}

// Reads the `clientConfig` argument of `fetch`. Error: the invalid-args text.
[[nodiscard]] Result<std::shared_ptr<Request>> read_client_config(const Invoke& inv) {
  auto config = args::get<Json>(inv, "clientConfig");
  if (!config) return std::unexpected(config.error());
  auto bad = [&](const std::string& cause) {
    return std::unexpected(args::invalid_args_text("clientConfig", inv.command(), cause));
  };
  if (!config->is_object()) return bad(args::invalid_type(*config, "struct ClientConfig"));
  auto req = std::make_shared<Request>();
  auto method = config->find("method");
  if (method == config->end()) return bad(args::missing_field("method"));
  if (!method->is_string()) return bad(args::invalid_type(*method, "a string"));
  req->method = method->get<std::string>();
  // The method is kept in the case the page wrote, and the comparisons made when sending are
  // exact: "get" is sent as a custom method, not treated as "GET".
  if (!is_token(req->method)) return bad("invalid HTTP method");
  auto url = config->find("url");
  if (url == config->end()) return bad(args::missing_field("url"));
  if (!url->is_string()) return bad(args::invalid_type(*url, "a string"));
  req->url = url->get<std::string>();
  if (auto h = config->find("headers"); h != config->end() && !h->is_null()) {
    if (!h->is_array()) return bad(args::invalid_type(*h, "a sequence"));
    for (const auto& pair : *h) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return bad(args::invalid_type(pair, "a tuple of size 2"));
      auto name = pair[0].get<std::string>();
      auto value = pair[1].get<std::string>();
      // A line break would let the page write headers or requests of its own.
      if (!is_token(name) || !safe_header_value(value)) return bad("invalid header " + name);
      req->headers.emplace_back(std::move(name), std::move(value));
    }
  }
  // For this and the optional members below, null means the same as leaving the member out.
  if (auto d = config->find("data"); d != config->end() && !d->is_null()) {
    auto bytes = args::Decoder<std::vector<std::uint8_t>>::decode(*d);
    if (!bytes) return bad(bytes.error());
    req->body = std::move(*bytes);
  }
  if (auto t = config->find("connectTimeout"); t != config->end() && !t->is_null()) {
    auto ms = args::Decoder<std::uint32_t>::decode(*t);
    if (!ms) return bad(ms.error());
    // In milliseconds. Zero leaves the library's own connection timeout in force.
    req->connect_timeout_ms = static_cast<long>(*ms);
  }
  if (auto m = config->find("maxRedirections"); m != config->end() && !m->is_null()) {
    auto n = args::Decoder<std::uint16_t>::decode(*m);
    if (!n) return bad(n.error());
    req->max_redirections = *n;
  }
  // Refused rather than ignored, so the page does not believe its traffic takes a proxy when it
  // does not.
  if (auto p = config->find("proxy"); p != config->end() && !p->is_null())
    return bad("proxy settings are not supported");
  return req;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Borrowed pointers for the callbacks; both targets must outlive the transfer, which they do as
// perform() waits for it to finish.
struct Transfer {
  Response* response;
  const std::atomic<bool>* cancelled;
};

// The full count must be returned, since libcurl takes a different number as a write error and
// aborts.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response->body.insert(t->response->body.end(), data, data + size * count);
  return size * count;
}

// Called once for each complete header line, including the status line and the blank line that
// ends the block. The blank one has no colon and falls through.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim one, or the next hop) starts over.
    t->response->headers.clear();
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the text from 13 on, "Not Found",
    // is kept. With no second space the status text is empty.
    auto sp = line.find(' ');
    auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    t->response->status_text =
        sp2 == std::string_view::npos ? std::string() : std::string(line.substr(sp2 + 1));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Only the first colon splits the line, so a value such as a URL keeps its own colons.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    t->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// A non-zero return makes libcurl stop the transfer, which is how a cancel takes effect while data
// is still awaited.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

std::string origin_of(const common::Url& u) {
  auto port = u.port_or_default();
  return u.scheme + "://" + u.host.value_or("") + ":" + (port ? std::to_string(*port) : "");
}

// Sends the request, following redirects itself so that every hop is checked: only http and
// https, and only inside the command's scope.
[[nodiscard]] Result<Response> perform(Request& req,
                                       const std::function<bool(const std::string&)>& in_scope) {
  // Working copies, because a redirect may change the method, drop the body or strip headers for
  // the hops that follow.
  std::string url = req.url;
  std::string method = req.method;
  auto body = req.body;
  Headers headers = req.headers;
  // Each hop gets a fresh handle, header list and response, so no option or partial answer carries
  // over from the previous one.
  for (long hop = 0;; ++hop) {
    std::unique_ptr<CURL, common::CurlDeleter> h(curl_easy_init());
    if (!h) return std::unexpected(std::string("cannot create an HTTP client"));
    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& [name, value] : headers) {
      std::string line = name;
      // libcurl's notation: "Name;" sends a header with an empty value, whereas "Name:" with
      // nothing after it would remove the header.
      line += value.empty() ? ";" : ": ";
      line += value;
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      // On failure the old list is still owned and gets freed. On success the head is usually the
      // same pointer, so ownership is released before reset(); otherwise reset() would free the
      // list being kept.
      if (!next) return std::unexpected(std::string("out of memory"));
      (void)list.release();
      list.reset(next);
    }
    Response response;
    Transfer transfer{&response, &req.cancelled};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    common::keep_curl_sockets_from_children(c);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Left to libcurl, redirects would skip the scope check and the header stripping below.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which is needed when transfers run on several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Loopback hosts are reached directly even when the environment names a proxy.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    if (req.connect_timeout_ms > 0)
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
    // Tells libcurl not to wait for a body; merely renaming the method to HEAD would leave it
    // expecting one.
    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      // The size is given explicitly because the bytes may contain NUL. libcurl does not copy the
      // data, so `body` must stay unchanged until the transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
      // Setting post fields turns the request into a POST, so a GET with a body has to have its
      // method put back.
      if (method == "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // The progress callback is not called unless this is switched off, and cancelling depends on
    // it.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(c);
    // Comes before the result code, since a stopped transfer also reports an error and the page
    // should hear of the cancel instead.
    if (req.cancelled.load()) return std::unexpected(std::string("Request cancelled"));
    if (rc != CURLE_OK)
      return std::unexpected("error sending request for url (" + url +
                             "): " + curl_easy_strerror(rc));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    const char* location = nullptr;
    // The target already resolved to an absolute URL. The text belongs to the handle and is valid
    // only within this round of the loop.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    const long s = response.status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    // Other 3xx answers, and redirects without a target, go to the page as ordinary responses.
    if (!redirect || location == nullptr) {
      response.url = url;
      return response;
    }
    // `hop` counts redirects already followed: a limit of 0 fails on the first one, a limit of 20
    // follows twenty and fails on the next.
    if (hop >= req.max_redirections)
      return std::unexpected("error following redirect for url (" + url + "): too many redirects");
    auto from = common::parse_url(url);
    auto to = common::parse_url(location);
    if (!to || !web_scheme(*to))
      return std::unexpected("error following redirect for url (" + url +
                             "): the target is not an http or https URL");
    // The normalised text is what the scope judges and also what the next hop requests.
    std::string next = to->href();
    if (!in_scope(next)) return std::unexpected("url not allowed on the configured scope: " + next);
    // A 303 turns everything but HEAD into GET, while 301 and 302 do so only for POST. A PUT
    // answered with 302 is repeated as PUT with its body, and 307 and 308 change nothing. The
    // headers describing the body go with it.
    if (s == 303 ? method != "HEAD" : ((s == 301 || s == 302) && method == "POST")) {
      method = "GET";
      body.reset();
      std::erase_if(headers, [](const auto& hd) {
        auto n = lower(hd.first);
        return n == "content-type" || n == "content-length";
      });
    }
    // Credentials stay with the origin they were written for.
    if (!from || origin_of(*from) != origin_of(*to)) {
      std::erase_if(headers, [](const auto& hd) {
        auto n = lower(hd.first);
        return n == "authorization" || n == "cookie" || n == "proxy-authorization";
      });
    }
    url = std::move(next);
  }
}

[[nodiscard]] Result<std::uint32_t> rid_of(const Invoke& inv) {
  return args::get<std::uint32_t>(inv, "rid");
}

// Only validates and stores; nothing goes over the network until the returned id is passed to
// `fetch_send`.
bool fetch(Invoke& inv, const std::shared_ptr<HttpState>& state) {
  auto req = read_client_config(inv);
  if (!req) return inv.reject(req.error()), true;
  auto parsed = common::parse_url((*req)->url);
  if (!parsed) return inv.reject("url is invalid: " + parsed.error()), true;
  if (!web_scheme(*parsed)) return inv.reject("scheme " + parsed->scheme + " not supported"), true;
  if (!inv.app().context().in_scope(inv.grant(), "url", (*req)->url))
    return inv.reject("url not allowed on the configured scope: " + (*req)->url), true;
  // The scope judged the parsed form; the request goes to that same form.
  (*req)->url = parsed->href();
  std::lock_guard lock(state->mutex);
  const std::uint32_t rid = state->next_rid++;
  state->requests.emplace(rid, std::move(*req));
  inv.resolve(rid);
  return true;
}

bool fetch_send(Invoke& inv, const std::shared_ptr<HttpState>& state) {
  auto rid = rid_of(inv);
  if (!rid) return inv.reject(rid.error()), true;
  std::shared_ptr<Request> req;
  {
    // Lookup and marking happen under one lock, so of two sends with the same id just one
    // proceeds. The entry stays in the map so that a cancel can still find it.
    std::lock_guard lock(state->mutex);
    auto it = state->requests.find(*rid);
    if (it == state->requests.end() || it->second->sent)
      return inv.reject(std::string("resource id ") + std::to_string(*rid) + " is invalid"), true;
    req = it->second;
    req->sent = true;
  }
  inv.app().spawn([inv, state, req, rid = *rid] {
    auto in_scope = [&](const std::string& url) {
      return inv.app().context().in_scope(inv.grant(), "url", url);
    };
    auto response = perform(*req, in_scope);
    // Taken only after the transfer. The request's entry goes on success and failure alike, so its
    // id cannot be used again.
    std::lock_guard lock(state->mutex);
    state->requests.erase(rid);
    if (!response) return inv.reject(response.error());
    // The body has been received in full by now; it waits under a new id while the page gets the
    // status and headers first.
    const std::uint32_t body_rid = state->next_rid++;
    Json headers = Json::array();
    // Sent as pairs rather than as an object, so repeated headers such as Set-Cookie all survive,
    // in order.
    for (const auto& [n, v] : response->headers) headers.push_back(Json::array({n, v}));
    state->bodies.emplace(body_rid, std::move(response->body));
    inv.resolve(Json{{"status", response->status},
                     {"statusText", response->status_text},
                     {"url", response->url},
                     {"headers", std::move(headers)},
                     {"rid", body_rid}});
  });
  return true;
}

bool fetch_read_body(Invoke& inv, const std::shared_ptr<HttpState>& state) {
  auto rid = rid_of(inv);
  if (!rid) return inv.reject(rid.error()), true;
  std::vector<std::uint8_t> body;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->bodies.find(*rid);
    if (it == state->bodies.end())
      return inv.reject(std::string("resource id ") + std::to_string(*rid) + " is invalid"), true;
    // A body can be read once: it is moved out and its entry erased, so a second read finds the id
    // invalid. Converting it to JSON happens after the lock is released.
    body = std::move(it->second);
    state->bodies.erase(it);
  }
  inv.resolve(Json(std::move(body)));
  return true;
}

// `body` selects which map the id refers to. An unknown id is not an error, so cancelling
// something already finished resolves normally.
bool fetch_cancel(Invoke& inv, const std::shared_ptr<HttpState>& state, bool body) {
  auto rid = rid_of(inv);
  if (!rid) return inv.reject(rid.error()), true;
  std::lock_guard lock(state->mutex);
  if (body) {
    state->bodies.erase(*rid);
  } else if (auto it = state->requests.find(*rid); it != state->requests.end()) {
    it->second->cancelled = true;
    // A request in flight is forgotten when its transfer stops.
    if (!it->second->sent) state->requests.erase(it);
  }
  inv.resolve(nullptr);
  return true;
}

}  // namespace

Result<Plugin> http() {
  // Done when the plugin is created, before a transfer on another thread can ask for a handle.
  common::init_curl_once();
  auto state = std::make_shared<HttpState>();
  PluginSpec spec;
  spec.name = "http";
  // The handler and each running transfer share ownership of the state, so it lasts until the last
  // of them is gone.
  spec.invoke_handler = [state](Invoke& inv) {
    const auto& c = inv.command();
    if (c == "fetch") return fetch(inv, state);
    if (c == "fetch_send") return fetch_send(inv, state);
    if (c == "fetch_read_body") return fetch_read_body(inv, state);
    if (c == "fetch_cancel") return fetch_cancel(inv, state, false);
    if (c == "fetch_cancel_body") return fetch_cancel(inv, state, true);
    return false;
  };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::plugins
