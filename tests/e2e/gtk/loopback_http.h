#pragma once

// A tiny HTTP/1.0 server on 127.0.0.1 that plays a remote web site: it serves fixed pages and
// records the query of every request to "/report".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::e2e {

class LoopbackHttp {
 public:
  explicit LoopbackHttp(std::map<std::string, std::string> pages);
  ~LoopbackHttp();

  bool ok() const { return fd_ >= 0; }
  std::string url(const std::string& path) const;
  // Reports received so far (decoded query texts), in arrival order.
  std::vector<std::string> reports() const;
  // Waits until `count` reports have arrived; answers whether they did in time.
  bool wait_reports(std::size_t count, std::chrono::milliseconds timeout);
  // Called on the server's thread with each report.
  void on_report(std::function<void(const std::string&)> fn);

 private:
  void serve();
  void handle(int client);

  std::map<std::string, std::string> pages_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
  std::function<void(const std::string&)> on_report_;
  std::thread thread_;
};

}  // namespace quarvel::e2e
