/*
 * Answers HTTP requests with replies chosen by the test and turns the recorded traffic into a form
 * that is easy to compare. The loopback server calls answer(), which picks a reply by request
 * target, or the default one, under the same mutex that reply() and reply_at() take. Afterwards
 * requests() rebuilds the recorded requests with lower-case header names, which header() and then
 * parse_form() depend on.
 */
#include "plugins/voice/tests/stt_server.h"

#include <algorithm>
#include <cctype>

namespace quarvel::voice::testing {
namespace {

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 401:
      return "Unauthorized";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      // Any other scripted status still gets a non-empty phrase, so the status line keeps its
      // three fields.
      return "Whatever";
  }
}

}  // namespace

std::vector<std::string> SttRequest::header(const std::string& lower_name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k == lower_name) out.push_back(v);
  return out;
}

std::vector<FormPart> parse_form(const SttRequest& request) {
  auto types = request.header("content-type");
  // A missing or repeated content type counts as unsplittable, so a request with two such headers
  // yields no parts.
  if (types.size() != 1) return {};
  auto at = types[0].find("boundary=");
  if (at == std::string::npos) return {};
  // Takes the rest of the header value after the nine characters of "boundary=", so the boundary
  // has to be the last parameter.
  std::string boundary = types[0].substr(at + 9);
  if (!boundary.empty() && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  std::vector<FormPart> parts;
  std::size_t pos = request.body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two dashes right after the delimiter mark the closing one; whatever follows it is ignored.
    if (request.body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    const std::size_t head_end = request.body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return {};
    const std::size_t next = request.body.find("\r\n" + delimiter, head_end);
    // A body that ends before the next delimiter gives no parts at all, not even those already
    // collected.
    if (next == std::string::npos) return {};
    FormPart part;
    std::string head = request.body.substr(pos, head_end - pos);
    std::size_t line_start = 0;
    while (line_start <= head.size()) {
      std::size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string::npos) line_end = head.size();
      std::string line = head.substr(line_start, line_end - line_start);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string key = lower(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        if (key == "content-type") part.content_type = value;
        if (key == "content-disposition") {
          // For form-data; name="file" the match is at 11, the value starts at 17 and its closing
          // quote is at 21, so 21 - 11 - 6 = 4 characters are copied.
          auto n = value.find("name=\"");
          if (n != std::string::npos)
            part.name = value.substr(n + 6, value.find('"', n + 6) - n - 6);
          auto f = value.find("filename=\"");
          if (f != std::string::npos)
            part.file_name = value.substr(f + 10, value.find('"', f + 10) - f - 10);
        }
      }
      line_start = line_end + 2;
    }
    // The line break before the next delimiter belongs to the delimiter, so it is left out of the
    // data.
    part.data = request.body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Skips that line break and lands on the delimiter, which the top of the loop then steps over.
    pos = next + 2;
  }
  return parts;
}

// The handler captures this, which is why the class can be neither copied nor assigned. server_ is
// constructed last, so the mutex and the replies exist before a request can reach answer().
SttServer::SttServer()
    : server_([this](const common::testing::HttpRequest& request,
                     common::testing::LoopbackHttpServer::Connection& connection) {
        answer(request, connection);
      }) {}

SttServer::~SttServer() = default;

std::string SttServer::url(const std::string& path) const {
  return server_.url(path);
}

void SttServer::reply(SttReply r) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(r);
}

void SttServer::reply_at(const std::string& path, SttReply r) {
  std::lock_guard lock(mutex_);
  replies_at_[path] = std::move(r);
}

std::vector<SttRequest> SttServer::requests() const {
  std::vector<SttRequest> out;
  for (const auto& received : server_.requests()) {
    SttRequest request{received.method, received.target, {}, received.body};
    for (const auto& [name, value] : received.headers)
      request.headers.emplace_back(lower(name), trim(value));
    out.push_back(std::move(request));
  }
  return out;
}

void SttServer::answer(const common::testing::HttpRequest& request,
                       common::testing::LoopbackHttpServer::Connection& connection) {
  SttReply reply;
  {
    std::lock_guard lock(mutex_);
    // The target must equal the path given to reply_at() character for character; there is no
    // prefix matching.
    auto it = replies_at_.find(request.target);
    // Copies the reply so that the lock is released before sending or stalling; a silent
    // connection would otherwise block reply() and the other answers.
    reply = it != replies_at_.end() ? it->second : reply_;
  }
  if (reply.silent) {
    connection.stall();
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                    "\r\nContent-Type: " + reply.content_type +
                    "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                    "\r\nConnection: close\r\n";
  // Each header line brings its own line break, so the extra one added on sending forms the blank
  // line before the body. An optional header therefore has to be appended here.
  if (reply.location) out += "Location: " + *reply.location + "\r\n";
  (void)connection.send(out + "\r\n" + reply.body);  // a client that left needs no answer
}

}  // namespace quarvel::voice::testing
