#include "plugins/voice/tests/stt_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quarvel::voice::testing {
namespace {

std::string lower(std::string s) {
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
      return "Whatever";
  }
}

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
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
  if (types.size() != 1) return {};
  auto at = types[0].find("boundary=");
  if (at == std::string::npos) return {};
  std::string boundary = types[0].substr(at + 9);
  if (!boundary.empty() && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  std::vector<FormPart> parts;
  std::size_t pos = request.body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (request.body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    const std::size_t head_end = request.body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return {};
    const std::size_t next = request.body.find("\r\n" + delimiter, head_end);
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
    part.data = request.body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
  return parts;
}

SttServer::SttServer() {
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_.get(), 16) != 0) {
    fd_.reset();
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

SttServer::~SttServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto& t : handlers_) t.join();
}

std::string SttServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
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
  std::lock_guard lock(mutex_);
  return requests_;
}

void SttServer::serve() {
  while (!stopping_) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    platform::UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    ++connections_;
    handlers_.emplace_back(
        [this, client = std::move(client)]() mutable { handle(std::move(client)); });
  }
}

void SttServer::handle(platform::UniqueFd connection) {
  const int client = connection.get();
  std::string data;
  char buf[16384];
  SttRequest request;
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  bool complete = false;
  while (!stopping_ && !complete) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::string head = data.substr(0, head_end);
      std::size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      request.method = first.substr(0, first.find(' '));
      request.target = first.substr(first.find(' ') + 1);
      request.target = request.target.substr(0, request.target.find(' '));
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos)
          request.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
        pos = end + 2;
      }
      auto lengths = request.header("content-length");
      if (!lengths.empty()) length = std::stoul(lengths[0]);
    }
    complete = data.size() >= head_end + 4 + length;
  }
  if (complete) {
    request.body = data.substr(head_end + 4, length);
    SttReply reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      auto it = replies_at_.find(request.target);
      reply = it != replies_at_.end() ? it->second : reply_;
    }
    if (!reply.silent) {
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                        "\r\nContent-Type: " + reply.content_type +
                        "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                        "\r\nConnection: close\r\n";
      if (reply.location) out += "Location: " + *reply.location + "\r\n";
      send_all(client, out + "\r\n" + reply.body);
    } else {
      while (!stopping_) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0 && ::recv(client, buf, sizeof buf, 0) <= 0) break;
      }
    }
  }
}

}  // namespace quarvel::voice::testing
