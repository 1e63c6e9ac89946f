#pragma once

// For tests: an output that keeps every record, installed once as the process-wide logger's
// only output.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace quarvel::log::testing {

class CapturedRecords : public Output {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  // The records of `target` since the last take; every kept record is dropped.
  std::vector<Record> take(std::string_view target) {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (auto& r : records_)
      if (r.target == target) out.push_back(r);
    records_.clear();
    return out;
  }

  // Installed once per process; none when another output already holds the logger.
  static std::shared_ptr<CapturedRecords> global() {
    static std::shared_ptr<CapturedRecords> capture = [] {
      auto c = std::make_shared<CapturedRecords>();
      return install({c}) ? c : nullptr;
    }();
    return capture;
  }

 private:
  std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace quarvel::log::testing
