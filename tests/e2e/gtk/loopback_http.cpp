/*
 * Binds a listening socket to a loopback port and answers one connection at a time on a background
 * thread, with the page stored for the path or a 404. A query sent to /report is decoded, stored
 * under the mutex and passed to the registered callback, and waiting callers are woken. The thread
 * starts only once the port is known, and the destructor joins it before closing the socket.
 */
#include "tests/e2e/gtk/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarvel::e2e {

namespace {
// Turns "a%20b+c" into "a b c"; a % with fewer than two characters after it is copied as it
// stands.
std::string percent_decode(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      out.push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (in[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}
}  // namespace

LoopbackHttp::LoopbackHttp(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so the kernel picks a free one, and getsockname reads it back
  // for url().
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttp::~LoopbackHttp() {
  // Must be set before the join, since serve() leaves its loop only when it sees this flag.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string LoopbackHttp::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHttp::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

bool LoopbackHttp::wait_reports(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before the first wait, so reports that arrived earlier count too.
  return cv_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
}

void LoopbackHttp::on_report(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mutex_);
  on_report_ = std::move(fn);
}

void LoopbackHttp::serve() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets an idle loop look at stopping_ again.
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    handle(client);
    ::close(client);
  }
}

void LoopbackHttp::handle(int client) {
  std::string request;
  char buf[4096];
  // Stops at the blank line that ends the headers, or once 64 KiB have been read.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    auto n = ::read(client, buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  auto sp1 = request.find(' ');
  auto sp2 = request.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
  // "/report?a=1" gives "/report"; with no '?', find returns npos and substr keeps the whole
  // target.
  std::string path = target.substr(0, target.find('?'));
  std::string status = "200 OK";
  std::string type = "text/html; charset=utf-8";
  std::string body;
  if (path == "/report") {
    auto q = target.find('?');
    std::string report = q == std::string::npos ? "" : percent_decode(target.substr(q + 1));
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(report);
      // Copied so that it runs after the lock is released and may itself call reports() without
      // deadlock.
      fn = on_report_;
    }
    cv_.notify_all();
    if (fn) fn(report);
    type = "text/plain";
  } else if (auto it = pages_.find(path); it != pages_.end()) {
    body = it->second;
  } else {
    status = "404 Not Found";
    type = "text/plain";
    body = "not found";
  }
  std::string response = "HTTP/1.0 " + status + "\r\nContent-Type: " + type +
                         "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store"
                         "\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < response.size()) {
    // send may take only part of the data, and MSG_NOSIGNAL makes a closed peer an error instead
    // of a SIGPIPE.
    auto n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace quarvel::e2e
