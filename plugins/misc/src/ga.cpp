/*
 * Turns a front-end event into one HTTP POST and reports the result. ga_track_event collects the
 * application's facts and the build's endpoint and passes them to track_ga_event, which checks the
 * name and the secret, completes the parameters and builds the body before it asks for a client,
 * so a skipped event never causes one to be built. A skipped event counts as success, while a
 * client that cannot be built, a missing response or a status outside 200 to 299 comes back as an
 * error text.
 */
#include "plugins/misc/src/ga.h"

#include <curl/curl.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <utility>

#include "common/curl_sockets.h"
#include "common/http_status.h"
#include "common/strict_json.h"
#include "common/utf8_chars.h"
#include "log/log.h"
#include "platform/crypto.h"
#include "plugins/misc/src/system_info.h"
#include "quarvel/build_settings.h"

namespace quarvel::misc {

namespace {

constexpr std::string_view kGaTarget = "quarvel_misc::ga";
constexpr std::chrono::milliseconds kGaTimeout{3000};

// Plain range checks, so the result does not depend on the locale and a negative char from a UTF-8
// sequence is simply no letter.
bool ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string trimmed(std::string_view text) {
  return std::string(common::trim_unicode_white_space(text));
}

// application/x-www-form-urlencoded, as query pairs are written.
std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned char: a negative value would be invalid for isalnum and would
  // index outside the hex table. A slash (0x2F) becomes "%2F", and a two-byte character such as C3
  // A9 becomes "%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Lists the keys without their values, for the log. A size above 1 means a key already follows the
// bracket, so keys a and b give ["a", "b"] and an empty map gives [].
std::string keys_display(const GaParams& params) {
  std::string out = "[";
  for (const auto& [key, value] : params) {
    if (out.size() > 1) out += ", ";
    out += common::json_text(shell::Json(key));
  }
  return out + "]";
}

}  // namespace

bool is_valid_ga_name(std::string_view text) {
  // The empty test must come first, because text[0] needs a character. The limit of 40 counts
  // bytes, which equal characters here since only ASCII can pass: "app_open" is valid, "_open" and
  // "1st" are not.
  if (text.empty() || text.size() > 40 || !ascii_letter(text[0])) return false;
  for (char c : text.substr(1))
    if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return true;
}

std::string truncate_to_100_chars(std::string_view text) {
  std::size_t pos = 0;
  // Steps over whole characters, so the cut never splits a UTF-8 sequence. A text of 150 two-byte
  // characters is cut to 200 bytes, and a shorter text comes back whole.
  for (int n = 0; n < 100 && pos < text.size(); ++n) pos += common::utf8_char_at(text, pos).length;
  return std::string(text.substr(0, pos));
}

GaParams sanitize_ga_params(const std::map<std::string, GaParamValue>& params) {
  GaParams out;
  for (const auto& [raw_key, value] : params) {
    // Trimming can make two raw keys equal. " a" sorts before "a", so both reach insert_or_assign
    // in that order and the later value wins, unless it is dropped by a check below.
    std::string key = trimmed(raw_key);
    if (!is_valid_ga_name(key)) continue;
    if (const auto* text = std::get_if<std::string>(&value)) {
      std::string t = trimmed(*text);
      // Blank text drops the parameter. Trimming comes before the cut so that leading white space
      // does not use up the 100 characters.
      if (t.empty()) continue;
      out.insert_or_assign(std::move(key), shell::Json(truncate_to_100_chars(t)));
    } else if (const auto* number = std::get_if<double>(&value)) {
      // JSON has no number form for NaN or infinity.
      if (!std::isfinite(*number)) continue;
      out.insert_or_assign(std::move(key), shell::Json(*number));
    } else {
      out.insert_or_assign(std::move(key), shell::Json(std::get<bool>(value)));
    }
  }
  return out;
}

GaParams build_ga_params(const GaFacts& facts, std::string_view trimmed_name,
                         const std::map<std::string, GaParamValue>& params) {
  // Cleaning comes first, so the defaults below see only what survived. A blank app_version from
  // the caller is dropped here and then replaced by the default, while a usable one is kept by
  // try_emplace.
  GaParams out = sanitize_ga_params(params);
  if (trimmed_name == "app_open") {
    out.try_emplace("app_version", facts.app_version);
    // Checked separately because try_emplace would evaluate its argument, and so read the
    // platform, even with the key present. An empty function gives an empty text instead of
    // throwing.
    if (!out.contains("platform"))
      out.emplace("platform", truncate_to_100_chars(facts.platform ? facts.platform() : ""));
    out.try_emplace("env", "prod");
  }
  // Applies to every event, not only app_open.
  out.try_emplace("engagement_time_msec", std::int64_t{1});
  return out;
}

std::string ga_client_id_for(std::string_view fingerprint) {
  const std::string source = "quarvel-ga4-client:" + std::string(fingerprint);
  const platform::Sha256Digest digest = platform::sha256(source);
  // Reads eight digest bytes with the first as the highest, whatever the machine's byte order:
  // seven zero bytes and then 5 give 5. The id uses bytes 0 to 15 of the 32. Changing the prefix
  // or this order would give every device a new id.
  auto word = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | digest[at + i];
    return v;
  };
  return std::to_string(word(0)) + "." + std::to_string(word(8));
}

// The fingerprint is computed once per process, so the id stays the same for all events of a run.
std::string ga_client_id() {
  return ga_client_id_for(get_fingerprint());
}

std::string ga_payload(std::string_view client_id, std::string_view name, const GaParams& params) {
  shell::Json p = shell::Json::object();
  for (const auto& [key, value] : params) p[key] = value;
  shell::Json event = shell::Json::object();
  event["name"] = std::string(name);
  event["params"] = std::move(p);
  shell::Json body = shell::Json::object();
  body["client_id"] = std::string(client_id);
  body["events"] = shell::Json::array({std::move(event)});
  return common::json_text(body);
}

// ------------------------------------------------------------------------------ the client

// A share handle whose connection cache every request uses, so that connections stay open
// between events; the locks make it safe for concurrent requests.
struct GaClient::Impl {
  CURLSH* share = nullptr;
  std::chrono::milliseconds timeout{};
  // One mutex for each kind of data curl can share, indexed by curl_lock_data.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The access kind is ignored: shared access locks exclusively too, which is stricter than curl
  // asks for.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }
  ~Impl() {
    // Runs before the members are destroyed, so curl can still call the lock functions on living
    // mutexes during the clean-up.
    if (share) curl_share_cleanup(share);
  }
};

GaClient::GaClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GaClient::~GaClient() = default;

std::expected<std::shared_ptr<GaClient>, std::string> GaClient::create(
    std::chrono::milliseconds timeout) {
  common::init_curl_once();
  auto impl = std::make_unique<Impl>();
  impl->timeout = timeout;
  impl->share = curl_share_init();
  if (!impl->share) return std::unexpected(std::string("Failed to build GA4 client"));
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // The pointer stays valid when the unique_ptr is moved into the client below, because the Impl
  // itself does not move.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<GaClient>(new GaClient(std::move(impl)));
}

// Each call has its own easy handle, so concurrent calls meet only in the locked share handle.
GaClient::Outcome GaClient::post_json(const std::string& url, const std::string& body) const {
  Outcome outcome;
  CURL* c = curl_easy_init();
  if (!c) {
    // Without a handle nothing was sent; the status stays 0 and the caller sees a connection
    // failure.
    outcome.is_connect = true;
    return outcome;
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  common::keep_curl_sockets_from_children(c);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which would be unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // curl keeps only the pointer, so the body must live until the transfer ends; the caller's
  // reference ensures that. The size set above spares curl from looking for a terminating NUL.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  // The answer's body is not read.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &outcome.status);
  } else {
    outcome.is_timeout = rc == CURLE_OPERATION_TIMEDOUT;
    curl_off_t connected = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
    // A time-out with no connect time recorded counts as both kinds of failure; one that strikes
    // while waiting for the answer on a new connection sets only is_timeout.
    outcome.is_connect = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                         rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_SSL_CONNECT_ERROR ||
                         (outcome.is_timeout && connected == 0);
  }
  // The request uses this list without copying it, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return outcome;
}

std::expected<std::shared_ptr<GaClient>, std::string> shared_ga_client() {
  static std::mutex mutex;
  static std::shared_ptr<GaClient> cell;
  {
    std::lock_guard lock(mutex);
    if (cell) return cell;
  }
  // Built outside the lock; when another task filled the cell meanwhile, its client stays.
  auto fresh = GaClient::create(kGaTimeout);
  // A failure is not stored, so the next event tries to build the client again.
  if (!fresh) return std::unexpected(fresh.error());
  std::lock_guard lock(mutex);
  if (!cell) cell = std::move(*fresh);
  if (!cell) return std::unexpected(std::string("Failed to initialize GA4 client"));
  return cell;
}

GaEndpoint build_ga_endpoint() {
  return GaEndpoint{build::kGa4CollectUrl, build::kGa4MeasurementId, build::kGa4ApiSecret};
}

// ------------------------------------------------------------------------------ the command

std::expected<void, std::string> track_ga_event(const GaTrackEventRequest& request,
                                                const GaFacts& facts, const GaEndpoint& endpoint,
                                                const GaClientSource& client_source) {
  const std::string name = trimmed(request.name);
  if (!is_valid_ga_name(name)) {
    log::warn(kGaTarget, "Skipping invalid GA4 event", {log::str("event_name", name)});
    return {};
  }
  // A secret of nothing but white space counts as not set.
  const std::string secret = trimmed(endpoint.api_secret);
  if (secret.empty()) {
    log::warn(kGaTarget, "Skipping GA4 event because QUARVEL_GA4_API_SECRET is not set",
              {log::str("event_name", name)});
    return {};
  }
  GaParams params = build_ga_params(facts, name, request.params);
  const std::string body = ga_payload(ga_client_id(), name, params);
  // The returned shared_ptr keeps the client alive until this function ends.
  auto client = client_source();
  if (!client) return std::unexpected(client.error());

  std::string url = endpoint.collect_url;
  // A collection URL that already has a query is extended: "/collect" gets "?" and "/collect?v=2"
  // gets "&".
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "measurement_id=" + form_encode(endpoint.measurement_id) +
         "&api_secret=" + form_encode(secret);
  // Neither the URL (it holds the secret) nor the client's own error text is logged.
  const GaClient::Outcome outcome = (*client)->post_json(url, body);
  if (outcome.status == 0) {
    log::warn(kGaTarget, "GA4 request failed",
              {log::field("is_timeout", outcome.is_timeout),
               log::field("is_connect", outcome.is_connect), log::field("status", 0)});
    return std::unexpected(std::string("GA4 request failed"));
  }
  // post_json does not follow redirects, so a 302 ends here as a failure too.
  if (outcome.status < 200 || outcome.status > 299)
    return std::unexpected("GA4 request failed: HTTP " + common::status_text(outcome.status));
  log::debug(kGaTarget, "GA4 event dispatched",
             {log::str("event_name", name), log::field("param_keys", keys_display(params))});
  return {};
}

std::expected<void, std::string> ga_track_event(const shell::AppHandle& app,
                                                const GaTrackEventRequest& request) {
  // Reading the platform collects all the system facts, so it is wrapped in a function that runs
  // only when build_ga_params calls it.
  GaFacts facts{app.config().package.version, [] { return collect_system_info().platform; }};
  return track_ga_event(request, facts, build_ga_endpoint(), shared_ga_client);
}

}  // namespace quarvel::misc
