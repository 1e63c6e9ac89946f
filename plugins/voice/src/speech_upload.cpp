// The speech-to-text upload over libcurl. Only http and https are spoken; redirects are
// followed by hand (at most ten) so that the caller's extra headers go only to the host they
// were meant for.

#include "plugins/voice/src/speech_upload.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/curl_sockets.h"
#include "common/http_status.h"
#include "common/strict_json.h"
#include "common/url.h"
#include "common/utf8.h"
#include "common/utf8_chars.h"
#include "platform/file_system.h"
#include "shell/args.h"

namespace quarvel::voice {
namespace {

using Kind = VoiceError::Kind;
using shell::Json;
using Clock = std::chrono::steady_clock;

// Matched by exact text in validate_speech_config, so "EN" or "en-US" is refused. Keep the size in
// step with the list: spare entries would be empty strings, and an empty language would then pass.
constexpr std::array<std::string_view, 9> kLanguages = {"zh", "tw", "en", "ja", "fr",
                                                        "de", "it", "es", "pt"};
// Counts follow-ups, not requests: the loop in request_transcription sends at most 11 requests.
constexpr int kMaxRedirects = 10;

// ---- the answer ------------------------------------------------------------------------------

struct ApiResponsePayload {
  // Mandatory, unlike the two texts: read_payload fails when the answer does not carry it.
  bool success = false;
  std::optional<std::string> content;  // data.content
  std::optional<std::string> message;  // error.message
};

// Reads an optional record (object or positional array) with one optional text member.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_text_record(
    const Json& v, std::string_view key, std::string_view name) {
  // Null, an object without the key and an empty array all mean "no text", not an error. A second
  // array element or any other JSON type is an error: {"content":"hi"} and ["hi"] both give "hi",
  // a bare "hi" fails.
  if (v.is_null()) return std::optional<std::string>{};
  const Json* member = nullptr;
  if (v.is_object()) {
    auto it = v.find(std::string(key));
    if (it != v.end()) member = &*it;
  } else if (v.is_array()) {
    if (v.size() > 1)
      return std::unexpected(shell::args::invalid_length(v.size(), "fewer elements in array"));
    if (!v.empty()) member = &v[0];
  } else {
    return std::unexpected(shell::args::invalid_type(v, "struct " + std::string(name)));
  }
  if (member == nullptr) return std::optional<std::string>{};
  auto text = shell::args::Decoder<std::optional<std::string>>::decode(*member);
  if (!text) return std::unexpected(text.error());
  return *text;
}

// Takes the answer as an object or as an array in the order success, data, error, so [true,["hi"]]
// is a success with the content "hi". The two branches just find the members, as pointers into v;
// the decoding below is shared by both shapes.
[[nodiscard]] std::expected<ApiResponsePayload, std::string> read_payload(std::string_view body) {
  auto parsed = common::read_json(body);
  if (!parsed) return std::unexpected(parsed.error());
  const Json v = Json(*parsed);
  const Json* success = nullptr;
  const Json* data = nullptr;
  const Json* error = nullptr;
  if (v.is_object()) {
    auto find = [&](const char* key) -> const Json* {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    success = find("success");
    data = find("data");
    error = find("error");
  } else if (v.is_array()) {
    if (v.size() > 3)
      return std::unexpected(shell::args::invalid_length(v.size(), "fewer elements in array"));
    if (v.empty())
      return std::unexpected(
          shell::args::invalid_length(0, "struct ApiResponsePayload with 3 elements"));
    // One element is enough; data and error stay null when the array ends before them.
    success = &v[0];
    if (v.size() > 1) data = &v[1];
    if (v.size() > 2) error = &v[2];
  } else {
    return std::unexpected(shell::args::invalid_type(v, "struct ApiResponsePayload"));
  }
  if (success == nullptr) return std::unexpected(shell::args::missing_field("success"));
  auto ok = shell::args::Decoder<bool>::decode(*success);
  if (!ok) return std::unexpected(ok.error());
  ApiResponsePayload out;
  out.success = *ok;
  if (data != nullptr) {
    auto content = read_text_record(*data, "content", "AudioTranscriptionResponseData");
    if (!content) return std::unexpected(content.error());
    out.content = std::move(*content);
  }
  if (error != nullptr) {
    auto message = read_text_record(*error, "message", "ApiErrorPayload");
    if (!message) return std::unexpected(message.error());
    out.message = std::move(*message);
  }
  return out;
}

// ---- the request -------------------------------------------------------------------------------

bool is_token_char(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Runs before anything is sent, so that a bad entry fails the whole upload with a text naming the
// header.
[[nodiscard]] std::expected<void, std::string> check_header(const std::string& name,
                                                            const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      }))
    return std::unexpected("invalid HTTP header name: " + name);
  // A tab and bytes from 0x80 up pass. A carriage return or line feed does not, as it would end
  // the header line and begin another one.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return std::unexpected("invalid HTTP header value for " + name);
  return {};
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for negative values, which a plain char holds
           // for bytes above 0x7F where it is signed.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Headers the client must own: the form's content type carries its boundary, the length is
// the form's, and the host is the URL's. An extra entry never replaces them.
bool set_by_request(std::string_view name) {
  return same_name(name, "Host") || same_name(name, "Content-Type") ||
         same_name(name, "Content-Length");
}

// What the libcurl callbacks of one transfer share with perform. The deadline is set at the start
// and moved by on_header when the head ends; on_progress enforces it.
struct Exchange {
  Clock::time_point deadline;
  std::chrono::milliseconds limit;
  bool head_done = false;
  bool timed_out = false;
  std::string body;
  std::string content_type;
};

// libcurl may deliver the body in many pieces, so they are appended. Returning anything but the
// full byte count would make it abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  x->body.append(data, size * count);
  return size * count;
}

// libcurl hands over one header line per call, not zero-terminated, which is why the length goes
// into the view.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    // The head is in: the body gets a full limit of its own.
    x->head_done = true;
    x->deadline = Clock::now() + x->limit;
  } else if (line.size() > 13 && same_name(line.substr(0, 13), "content-type:")) {
    // Keeps the leading blank and the line end; charset_of copes with both.
    x->content_type = std::string(line.substr(13));
  } else if (line.starts_with("HTTP/")) {
    // A status line opens a new head, so a content type from an earlier head of the same transfer
    // must not survive into it.
    x->content_type.clear();
  }
  return size * count;
}

// A non-zero return makes libcurl abort. The flag then lets perform report a timeout instead of
// the text for a callback abort.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (Clock::now() < x->deadline) return 0;
  x->timed_out = true;
  return 1;
}

// The charset parameter of a Content-Type value, lower-cased; empty when none is named.
std::string charset_of(std::string_view content_type) {
  std::string lower(content_type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Traced for application/json; charset="UTF-8" with its line end: after lower-casing, the text
  // behind "charset=" is cut at the carriage return, the quotes come off, and utf-8 is left.
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  value = value.substr(0, value.find_first_of("; \t\r\n"));
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

// Brings the body to UTF-8 for the JSON reader and the error texts. Any charset not listed here,
// or none at all, is read as UTF-8 through utf8_lossy.
std::string decode_body(const std::string& body, const std::string& content_type) {
  const std::string charset = charset_of(content_type);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
    std::string out;
    for (unsigned char c : body) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // An ISO-8859-1 byte equals its code point, so two UTF-8 bytes are enough: 0xE9 becomes
        // 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  return common::utf8_lossy(body);
}

struct Response {
  long status = 0;
  std::string body;
  std::string content_type;
  // The redirect target as libcurl resolved it against the request's URL, so a relative Location
  // arrives as an absolute URL.
  std::optional<std::string> location;
};

struct Request {
  std::string url;
  // Both flags start true and can just be switched off along a redirect chain; no later hop turns
  // them on again.
  bool post_form = true;
  bool extra_headers = true;
};

// The upload's form fields; each request builds its own form from them.
struct Form {
  // References, not copies: the audio, the name and the configuration must outlive the perform
  // call that uses them.
  const std::string& audio;
  const std::string& file_name;
  const SpeechTranscriptionStartConfig& config;
};

// The form is made for the handle c, and perform opens a new handle per hop, so a form cannot be
// carried over to the next request.
std::unique_ptr<curl_mime, common::CurlDeleter> build_form(CURL* c, const Form& f) {
  std::unique_ptr<curl_mime, common::CurlDeleter> form(curl_mime_init(c));
  curl_mimepart* part = curl_mime_addpart(form.get());
  curl_mime_name(part, "file");
  // The explicit length is needed because WAV data contains zero bytes. libcurl copies the data,
  // so during a request the recording is in memory twice.
  curl_mime_data(part, f.audio.data(), f.audio.size());
  curl_mime_filename(part, f.file_name.c_str());
  curl_mime_type(part, "audio/wav");
  part = curl_mime_addpart(form.get());
  curl_mime_name(part, "sample_rate");
  curl_mime_data(part, f.config.sample_rate.data(), f.config.sample_rate.size());
  // Without a language the field is left out altogether rather than sent empty.
  if (f.config.language) {
    part = curl_mime_addpart(form.get());
    curl_mime_name(part, "language");
    curl_mime_data(part, f.config.language->data(), f.config.language->size());
  }
  return form;
}

// Runs one request and blocks until it ends. An error means the transfer itself failed; an HTTP
// status such as 401 or 302 still gives a Response, which request_transcription judges.
[[nodiscard]] std::expected<Response, std::string> perform(const Request& request,
                                                           const Form& fields,
                                                           std::chrono::milliseconds limit) {
  const std::map<std::string, std::string>& headers = fields.config.request_headers;
  // A new handle for each hop means that no option, header or form of the previous request can
  // leak into this one.
  std::unique_ptr<CURL, common::CurlDeleter> handle(curl_easy_init());
  if (!handle)
    return std::unexpected(std::string("Failed to build the HTTP client: curl_easy_init failed"));
  CURL* c = handle.get();
  // libcurl keeps plain pointers to the form and the header list, so both must live until
  // curl_easy_perform has returned.
  std::unique_ptr<curl_mime, common::CurlDeleter> form;
  std::unique_ptr<curl_slist, common::CurlDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    // Appending to a non-empty list returns the same head pointer. Resetting without the release
    // before it would free the very list being stored.
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  // No "Expect: 100-continue" round trip before the audio.
  add("Expect:");
  if (request.extra_headers)
    for (const auto& [name, value] : headers)
      if (!set_by_request(name)) {
        // libcurl reads "Name:" with nothing after it as "drop this header"; "Name;" is its
        // way of sending one with an empty value.
        std::string line = name;
        // A value of "b" for X-A gives "X-A: b"; an empty or blank one gives "X-A;".
        if (value.find_first_not_of(" \t") == std::string::npos) {
          line += ';';
        } else {
          line += ": ";
          line += value;
        }
        add(line);
      }

  Exchange x;
  x.limit = limit;
  x.deadline = Clock::now() + limit;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  common::keep_curl_sockets_from_children(c);
  // Holds for redirect targets too, as each is requested through here: one with another scheme
  // makes this call fail.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Must stay off: request_transcription has to see the 3xx answer itself to decide on the method
  // and the extra headers, and libcurl reports a redirect URL when it does not follow it.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which does not suit a call made on a worker
  // thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  // Head and body have a limit each; this bounds the sum in case the progress check is late.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(2 * limit.count()));
  if (request.post_form) {
    form = build_form(c, fields);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  // The progress callback is off by default; without this line on_progress would not run and the
  // deadline would go unchecked.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(c);
  // Both ways of running out of time give the same text, and head_done selects whether the call or
  // the reading of its answer is blamed.
  if (rc != CURLE_OK) {
    std::string text = x.timed_out || rc == CURLE_OPERATION_TIMEDOUT
                           ? "operation timed out"
                           : std::string(curl_easy_strerror(rc));
    if (x.head_done)
      return std::unexpected("Failed to read the speech transcription response: " + text);
    return std::unexpected("Failed to call the speech transcription API: " + text);
  }
  Response response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // The string belongs to the handle, so it is copied into the response before the handle is freed
  // on return.
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
    response.location = location;
  response.body = std::move(x.body);
  response.content_type = std::move(x.content_type);
  return response;
}

// Scheme, host and port must all match, so going from http to https on one host counts as a
// change. A URL that does not parse matches nothing, which withholds the extra headers.
bool same_origin(const std::string& a, const std::string& b) {
  auto ua = common::parse_url(a);
  auto ub = common::parse_url(b);
  return ua && ub && ua->scheme == ub->scheme && ua->host == ub->host &&
         ua->port_or_default() == ub->port_or_default();
}

// The recording is sent whole; a WAV file cannot be larger than 4 GiB, and one of 1 GiB is
// hours of speech. Something else put in its place is refused rather than waited on.
constexpr std::size_t kMaxAudioFileBytes = std::size_t{1} << 30;

[[nodiscard]] std::expected<std::string, std::string> read_file(const std::string& path) {
  auto bytes = platform::read_regular_file(path, kMaxAudioFileBytes);
  if (!bytes) return std::unexpected(bytes.error().text());
  // The move spares a copy of what may be a gigabyte.
  return std::move(*bytes);
}

}  // namespace

std::expected<void, std::string> validate_speech_config(
    const SpeechTranscriptionStartConfig& config) {
  // Trimmed for this check alone, as the configuration is const; request_transcription trims again
  // before it parses.
  const std::string_view url = common::trim_unicode_white_space(config.api_url);
  if (url.empty()) return std::unexpected(VoiceError(Kind::MissingSpeechApiUrl).display());
  if (auto parsed = common::parse_url(url); !parsed)
    return std::unexpected(VoiceError(Kind::InvalidSpeechApiUrl, parsed.error()).display());
  // A missing language passes, but an empty string is a value and is refused like any unknown one.
  if (config.language &&
      std::find(kLanguages.begin(), kLanguages.end(), *config.language) == kLanguages.end())
    return std::unexpected(VoiceError(Kind::UnsupportedSpeechLanguage, *config.language).display());
  // Compared as text, so " 16000" or "16000.0" fails although it names the same rate.
  if (config.sample_rate != "16000" && config.sample_rate != "8000")
    return std::unexpected(
        VoiceError(Kind::UnsupportedSpeechSampleRate, config.sample_rate).display());
  return {};
}

std::string status_with_reason(long code) {
  return common::status_text(code, common::PhraseSet::rfc9110);
}

// Checks come first, then the file is read, then the requests go out, so a bad configuration or
// header costs neither disk nor network work. Blocks for the whole chain.
std::expected<std::string, std::string> request_transcription(
    const std::string& path, const std::string& file_name,
    const SpeechTranscriptionStartConfig& config, const TranscriptionLimits& limits) {
  if (auto valid = validate_speech_config(config); !valid) return std::unexpected(valid.error());
  common::init_curl_once();

  // Covers every entry, including a Host or Content-Type that perform will leave out: a malformed
  // value there still fails the upload.
  for (const auto& [name, value] : config.request_headers)
    if (auto ok = check_header(name, value); !ok)
      return std::unexpected("Failed to call the speech transcription API: builder error: " +
                             ok.error());

  auto audio = read_file(path);
  if (!audio) return std::unexpected("Failed to read the recorded audio file: " + audio.error());

  // The client gets the URL as the parser understood it, serialised: it refuses the raw text
  // of some URLs the parser accepts (a blank or a backslash in the path, a tab anywhere).
  auto parsed = common::parse_url(common::trim_unicode_white_space(config.api_url));
  if (!parsed)
    return std::unexpected(VoiceError(Kind::InvalidSpeechApiUrl, parsed.error()).display());
  // Kept unchanged through the loop, because later targets are compared with this address and not
  // with the previous hop.
  const std::string first_url = parsed->href();
  Request request{first_url, true, true};
  std::expected<Response, std::string> response;
  // The loop ends at a final answer, at a redirect without a target, or at hop 10. In the last two
  // cases the redirect response itself is parsed below as if it were the answer.
  for (int hop = 0;; ++hop) {
    response = perform(request, Form{*audio, file_name, config}, limits.timeout);
    if (!response) return std::unexpected(response.error());
    const long s = response->status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    if (!redirect || !response->location || hop >= kMaxRedirects) break;
    // 307 and 308 repeat the upload; the others continue with a plain GET, as browsers do.
    request.post_form = request.post_form && (s == 307 || s == 308);
    // After one hop to a foreign origin the headers stay off, even if the chain returns to the
    // first host.
    request.extra_headers = request.extra_headers && same_origin(first_url, *response->location);
    request.url = *response->location;
  }

  const std::string body = decode_body(response->body, response->content_type);
  // Parsing comes before the status check, so an HTML page sent with a 502 is reported as a parse
  // failure with its raw text, not as HTTP 502.
  auto payload = read_payload(body);
  if (!payload)
    return std::unexpected("Failed to parse the speech transcription response: " + payload.error() +
                           ". Raw response: " + body);
  const long status = response->status;
  // Needs both a 2xx status and the success flag. Success without content is an empty text, not an
  // error.
  if (status >= 200 && status <= 299 && payload->success) return payload->content.value_or("");
  // A blank message falls through to the status text, so a 200 with success false and no message
  // reads "returned HTTP 200 OK".
  if (payload->message && !common::trim_unicode_white_space(*payload->message).empty())
    return std::unexpected(*payload->message);
  return std::unexpected("The speech transcription API returned HTTP " +
                         status_with_reason(status));
}

}  // namespace quarvel::voice
