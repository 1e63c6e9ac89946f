#pragma once

// A web site of another origin for the desktop tests, on the shared loopback server: it serves
// fixed pages and keeps the query of every request to "/report", which its pages send to tell
// the test what they could reach.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/eventually.h"
#include "common/testing/loopback_http.h"
#include "common/url.h"

namespace quarvel::e2e {

class RemoteSite {
 public:
  explicit RemoteSite(std::map<std::string, std::string> pages)
      : pages_(std::move(pages)), server_([this](const auto& request, auto& connection) {
          connection.send(answer(request.target));
        }) {}

  bool ok() const { return server_.ok(); }
  std::string url(const std::string& path) const { return server_.url(path); }

  // The reports received so far, their query decoded, in arrival order.
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) {
      const std::string& target = request.target;
      if (path_of(target) != "/report") continue;
      const auto q = target.find('?');
      // The pages send one encoded text, so the query decodes to a single name.
      auto pairs = common::parse_form_urlencoded(
          q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1));
      out.push_back(pairs && !pairs->empty() ? pairs->front().name : std::string());
    }
    return out;
  }

  // Whether `count` reports arrive within `limit`.
  bool wait_reports(std::size_t count, std::chrono::milliseconds limit) const {
    return common::testing::eventually([&] { return reports().size() >= count; }, limit);
  }

 private:
  static std::string path_of(const std::string& target) {
    return target.substr(0, target.find('?'));
  }

  std::string answer(const std::string& target) const {
    std::string status = "200 OK", type = "text/plain", body;
    const std::string path = path_of(target);
    if (auto it = pages_.find(path); it != pages_.end()) {
      type = "text/html; charset=utf-8";
      body = it->second;
    } else if (path != "/report") {
      status = "404 Not Found";
      body = "not found";
    }
    return "HTTP/1.0 " + status + "\r\nContent-Type: " + type +
           "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  const std::map<std::string, std::string> pages_;
  common::testing::LoopbackHttpServer server_;  // last: its threads read pages_
};

}  // namespace quarvel::e2e
