#pragma once

// A private D-Bus daemon started for one test, with a stand-in login manager on it that hands
// out sleep inhibitors as real ones do: the answer to Inhibit is one end of a pipe, and the
// inhibitor is held until every copy of that end is closed.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_handle.h"

namespace quarvel::platform::testing {

class PrivateBus {
 public:
  PrivateBus();  // check ok() before use
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  // Why the bus is not there.
  const std::string& problem() const { return problem_; }

 private:
  std::string dir_;
  std::string address_;
  std::string problem_;
  pid_t pid_ = -1;
};

struct Inhibition {
  std::string what, who, why, mode;
};

class LogindStandIn {
 public:
  // Owns org.freedesktop.login1 on the bus; `refuse` answers every Inhibit with an error.
  explicit LogindStandIn(const std::string& bus_address, bool refuse = false);
  ~LogindStandIn();
  LogindStandIn(const LogindStandIn&) = delete;
  LogindStandIn& operator=(const LogindStandIn&) = delete;

  bool ok() const { return ready_; }
  // Every Inhibit call answered so far, in order.
  std::vector<Inhibition> calls() const;
  // How many handed-out inhibitors are still held by their callers. A release reaches the
  // stand-in a moment after the caller closed its descriptor, so this waits up to two seconds
  // for the count to become `expected` and answers the count it saw last.
  int held(int expected) const;

 private:
  void serve();

  std::string address_;
  bool refuse_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Inhibition> calls_;
  std::vector<UniqueFd> read_ends_;
  std::thread thread_;
};

}  // namespace quarvel::platform::testing
