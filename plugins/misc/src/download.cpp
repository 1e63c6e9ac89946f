/*
 * Fetches an http or https URL into a file, writing to a temporary name beside the target and
 * renaming it once the body is complete. download_file checks the request, then drives one curl
 * handle through a loop that performs a single hop per turn and follows redirects itself. The curl
 * callbacks share a Transfer with that loop: on_header collects the response head and lets
 * head_complete decide its fate, and on_body writes and reports progress. A callback stops the
 * transfer by returning a short count, leaving its reason in failure where it has one.
 */
#include "plugins/misc/src/download.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "common/curl_sockets.h"
#include "common/http_status.h"
#include "common/io_error.h"
#include "common/path_parts.h"
#include "common/url.h"
#include "log/log.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace quarvel::misc {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDownloadTarget = "quarvel_misc::commands";
constexpr long kBufferSize = 256 * 1024;

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The cast to unsigned char matters to callers as well: std::isalnum is undefined for negative
// values other than EOF.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty name is refused, and so are blanks, colons and line breaks, which would change how the
// header line is split.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// Visible ASCII, blanks, tabs and bytes above 0x7F; never a control character that could end
// the line.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Ports are compared after defaults are filled in, so a URL that spells out its scheme's default
// port matches one that omits it. A change from https to http on the same host counts as another
// origin.
bool same_origin(const common::Url& a, const common::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The suffix is added to the full target path, so the temporary file sits in the same folder and
// the final rename stays within it. The counter separates calls within a process, as XOR with a
// fixed salt keeps distinct counts distinct. With process id 0x1234, salt 5 and the first call,
// "a.zip" becomes "a.zip.123450001.temp". Even two 16-digit hex numbers fit the 40-byte buffer.
std::string unique_temp_path(const std::string& file_path) {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t salt = std::random_device{}();
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".%lx%llx.temp",
                static_cast<unsigned long>(platform::current_process_id()),
                static_cast<unsigned long long>((salt << 16) ^ ++counter));
  return file_path + suffix;
}

// One download's state as the transfer's callbacks see it.
struct Transfer {
  const ProgressSink* sink = nullptr;
  std::string file_path;
  CURL* handle = nullptr;

  // The response being read (a redirect's is skipped).
  std::optional<std::string> content_length;
  bool has_location = false;
  bool head_done = false;
  bool redirecting = false;

  std::string temp_path;
  std::ofstream out;
  // True from the creation of the temporary file until it is removed or renamed. Besides guarding
  // the cleanup, it tells a failure while the body streams from one before a response was
  // accepted.
  bool temp_open = false;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  // Starts at -1, the figure for an unknown total, so the first known percentage differs from it
  // and is sent even when it is 0.
  std::int32_t last_sent = -1;

  // Moved forward by both callbacks; the transfer loop measures the stall limit from it.
  Clock::time_point last_byte = Clock::now();
  std::optional<std::string> failure;  // set by a callback that stopped the transfer

  void send(const DownloadProgress& p) const {
    if (*sink) (*sink)(p);
  }
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The response head is complete: accept it, skip it as a redirect, or refuse it.
bool head_complete(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;  // an interim response; the real one follows
  t.head_done = true;
  // A redirect status without a Location header has nowhere to go and falls through to the refusal
  // below. A 304 is not in the redirect list and is refused too.
  if (is_redirect(status) && t.has_location) {
    t.redirecting = true;
    return true;
  }
  if (status < 200 || status > 299) {
    t.failure = "Download failed: HTTP " + common::status_text(status);
    return false;
  }
  // Zero stands for an unknown length, whether the header is absent or unreadable.
  t.total = t.content_length ? parse_content_length(*t.content_length) : 0;
  t.temp_path = unique_temp_path(t.file_path);
  t.out.open(platform::path_from_utf8(t.temp_path), std::ios::binary | std::ios::trunc);
  if (!t.out) {
    t.failure = "Failed to create temp file: " +
                common::io_error_text(std::error_code(errno, std::system_category()));
    return false;
  }
  t.temp_open = true;
  t.send({0, t.total, 0});
  return true;
}

// curl hands over one header line per call, without a terminating null, and treats any return
// value other than the byte count as an order to abort.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_byte = Clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line opens a new response head, so what an interim response announced must not carry
  // over to the real one.
  if (line.starts_with("HTTP/")) {
    t.content_length.reset();
    t.has_location = false;
  } else if (line.empty()) {
    if (!head_complete(t)) return 0;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    const auto name = line.substr(0, colon);
    // The first Content-Length of a response wins; later ones are ignored.
    if (ascii_iequals(name, "content-length") && !t.content_length)
      t.content_length = std::string(line.substr(colon + 1));
    if (ascii_iequals(name, "location")) t.has_location = true;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_byte = Clock::now();
  // The body of a redirect is swallowed but counted as consumed, so the hop ends normally and the
  // loop can go on to the next URL.
  if (t.redirecting) return n;
  if (!t.temp_open) return 0;
  if (n == 0) return 0;
  if (!t.out.write(data, static_cast<std::streamsize>(n))) {
    // errno is saved before anything else can overwrite it. The stream may fail without setting
    // it, which is why zero has its own text.
    const int err = errno;
    t.failure = "Failed to write to file: " +
                (err ? common::io_error_text(std::error_code(err, std::system_category()))
                     : std::string("write zero"));
    return 0;
  }
  t.downloaded += n;
  const std::int32_t pct = download_percentage(t.downloaded, t.total);
  // Progress is sent only when the whole-number percentage changes, which bounds the events
  // however many chunks arrive. With an unknown total the figure stays at -1, equal to the initial
  // last_sent, so no chunk sends an event.
  if (pct != t.last_sent) {
    t.last_sent = pct;
    t.send({t.downloaded, t.total, pct});
  }
  return n;
}

// Does nothing unless a temporary file is open. The stream is closed before the removal because
// Windows does not normally delete a file that is still open.
void remove_temp(Transfer& t) {
  if (!t.temp_open) return;
  t.out.close();
  std::error_code ec;
  fs::remove(platform::path_from_utf8(t.temp_path), ec);
  t.temp_open = false;
}

// The text a client error reads as: its kind, the URL without secrets, the cause.
std::string client_error(std::string_view kind, const std::string& url, std::string_view cause) {
  return std::string(kind) + " for url (" + common::url_for_log(url) + "): " + std::string(cause);
}

}  // namespace

shell::Json to_json(const DownloadProgress& p) {
  shell::Json out = shell::Json::object();
  out["downloaded"] = p.downloaded;
  out["total"] = p.total;
  out["progress"] = p.progress;
  return out;
}

// Rounds to the nearest whole number: 1 of 3 bytes gives 33, and 999 of 1000 gives 100, so 100 can
// appear before the last byte. An unknown total gives -1.
std::int32_t download_percentage(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return -1;
  const double pct =
      std::round(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
  if (std::isnan(pct)) return 0;
  // A server that sends more than it announced does not push the figure past 100.
  return static_cast<std::int32_t>(std::min(pct, 100.0));
}

// Anything but a plain decimal number gives 0, the same as an unknown length, so a bad header
// costs only the percentage and not the download. " +42 " reads as 42, while "12, 12" gives 0
// because of the inner blank.
std::uint64_t parse_content_length(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  for (unsigned char c : value)
    if (!((c >= 0x21 && c <= 0x7E) || c == '\t')) return 0;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At n = 1844674407370955161 the digit 5 still fits and
    // yields the largest 64-bit value; the digit 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

std::expected<std::string, std::string> download_file(
    const std::string& url, const std::string& file_path,
    const std::optional<std::map<std::string, std::string>>& headers, const ProgressSink& sink,
    const DownloadLimits& limits) {
  // The folder is prepared first, so a failure here is reported ahead of any problem with the URL
  // or headers. A bare file name has no folder to create.
  if (auto parent = common::path_parent(file_path); parent && !parent->empty()) {
    std::error_code ec;
    fs::create_directories(platform::path_from_utf8(*parent), ec);
    if (ec) return std::unexpected("Failed to create directory: " + common::io_error_text(ec));
  }
  common::init_curl_once();

  // The request is checked whole before anything is sent.
  auto parsed = common::parse_url(url);
  if (!parsed) return std::unexpected("Request failed: builder error: " + parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected("Request failed: " +
                           client_error("builder error", url, "URL scheme is not allowed"));
  std::vector<std::string> header_lines;
  if (headers) {
    for (const auto& [name, value] : *headers) {
      if (!valid_header_name(name))
        return std::unexpected("Request failed: " +
                               client_error("builder error", url, "invalid HTTP header name"));
      if (!valid_header_value(value))
        return std::unexpected("Request failed: " +
                               client_error("builder error", url, "invalid HTTP header value"));
      std::string line = name;
      // curl reads "Name;" as a header to send with an empty value, whereas "Name:" with nothing
      // after it would remove the header instead.
      line += value.empty() ? ";" : ": ";
      line += value;
      header_lines.push_back(std::move(line));
    }
  }

  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  std::unique_ptr<CURL, common::CurlDeleter> handle(curl_easy_init());
  if (!multi || !handle)
    return std::unexpected(std::string("Request failed: builder error: cannot create a client"));
  Transfer t;
  t.sink = &sink;
  t.file_path = file_path;
  t.handle = handle.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = handle.get();
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // hops are followed here, each one checked
  // Keeps curl from using signals for its timeouts, which is required when transfers run on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  common::keep_curl_sockets_from_children(c);

  std::string current = parsed->href();
  common::Url current_url = *parsed;
  // Once cleared this is never set again, so a chain that leaves the first origin and comes back
  // to it continues without the caller's headers.
  bool send_headers = true;
  for (int hop = 0;; ++hop) {
    std::unique_ptr<curl_slist, SlistDeleter> list;
    if (send_headers) {
      for (const auto& line : header_lines) {
        // On failure curl returns null and leaves the existing list untouched, still owned by
        // list. On success it returns the head, which is usually the pointer already held, so
        // ownership is released before the reset; otherwise the reset would free the list it is
        // about to keep.
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next)
          return std::unexpected(std::string("Request failed: builder error: out of memory"));
        (void)list.release();
        list.reset(next);
      }
    }
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    // The handle is reused between hops, so a null list is passed on purpose to clear the headers
    // of the previous one. curl does not copy the list, which therefore has to live until the
    // hop's transfer is over.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    t.head_done = false;
    t.redirecting = false;
    t.content_length.reset();
    t.has_location = false;
    // The stall clock restarts with each hop and also runs while connecting, so a server that
    // never answers is caught by the same limit as one that falls silent midway.
    t.last_byte = Clock::now();
    error_buffer[0] = '\0';

    curl_multi_add_handle(multi.get(), c);
    int running = 1;
    bool stalled = false;
    while (running) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      if (!running) break;
      const auto idle = Clock::now() - t.last_byte;
      if (idle >= limits.stall) {
        stalled = true;
        break;
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(limits.stall - idle);
      // The wait ends early on socket activity. The lower bound of 1 ms avoids spinning when less
      // than a millisecond of the limit remains, and the upper bound of 1000 ms makes sure curl is
      // driven at least about once a second.
      curl_multi_poll(multi.get(), nullptr, 0,
                      static_cast<int>(std::clamp<long long>(wait.count(), 1, 1000)), nullptr);
    }
    CURLcode rc = CURLE_OK;
    int queued = 0;
    // The result is copied out before the handle is removed, since a curl message does not survive
    // curl_multi_remove_handle.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
    curl_multi_remove_handle(multi.get(), c);

    auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
      remove_temp(t);
      return std::unexpected(std::move(text));
    };
    // Checked before curl's own code: a callback that aborts makes curl report a general write
    // error, while this text holds the actual cause.
    if (t.failure) return fail(*t.failure);
    if (stalled) {
      const std::string cause =
          "no data received for " + std::to_string(limits.stall.count()) + " ms";
      return fail(t.temp_open
                      ? "Download stream error: " +
                            client_error("request or response body error", current, cause)
                      : "Request failed: " + client_error("error sending request", current, cause));
    }
    if (rc != CURLE_OK) {
      const std::string cause = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
      return fail(t.temp_open
                      ? "Download stream error: " +
                            client_error("request or response body error", current, cause)
                      : "Request failed: " + client_error("error sending request", current, cause));
    }
    if (!t.redirecting) break;

    // curl has already resolved a relative Location against the current URL. The string belongs to
    // the handle, so it is parsed before the handle is used again.
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    auto next = common::parse_url(location ? location : "");
    // With max_redirects at 2, the redirects at hop 0 and 1 are followed and the one at hop 2
    // fails, as 3 exceeds 2. A limit of 0 refuses the first redirect.
    if (hop + 1 > limits.max_redirects)
      return fail("Request failed: " +
                  client_error("error following redirect", current, "too many redirects"));
    if (!next || (next->scheme != "http" && next->scheme != "https"))
      return fail("Request failed: " +
                  client_error("error following redirect", current,
                               "the redirect does not lead to an http or https URL"));
    // The caller's headers are meant for the host it named; they never follow to another.
    if (!same_origin(current_url, *next)) send_headers = false;
    current_url = *next;
    current = next->href();
  }

  if (!t.temp_open) return std::unexpected(std::string("Download failed: no response"));
  // Bytes still in the stream's buffer are forced out here, so that a full disk, for instance, is
  // noticed before the file takes its final name.
  t.out.flush();
  if (!t.out) {
    std::error_code ec(errno, std::system_category());
    remove_temp(t);
    return std::unexpected("Failed to flush file: " + common::io_error_text(ec));
  }
  t.out.close();
  std::error_code ec;
  // Replaces a file already at the target. Until this step the target path is untouched, so a
  // failed download leaves the previous content there.
  fs::rename(platform::path_from_utf8(t.temp_path), platform::path_from_utf8(file_path), ec);
  if (ec) {
    t.temp_open = true;
    remove_temp(t);
    return std::unexpected("Failed to rename temp file: " + common::io_error_text(ec));
  }
  t.temp_open = false;
  // Sent only once the file is in place, so this event, not an earlier rounded 100, goes with a
  // finished file. With an unknown total it directly follows the opening 0.
  t.send({t.downloaded, t.total, 100});
  log::info(kDownloadTarget,
            "Download completed: " + common::url_for_log(url) + " -> " + file_path);
  return file_path;
}

}  // namespace quarvel::misc
