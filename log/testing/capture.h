#pragma once

// The records written through the process-wide logger, kept for a test to inspect. The logger
// takes its outputs once per process, so the capture is installed once and shared; `take`
// hands out the records of one target and forgets everything kept so far.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace quarvel::log::testing {

class Capture : public Output {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<Record> take(std::string_view target) {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (auto& r : records_)
      if (r.target == target) out.push_back(r);
    records_.clear();
    return out;
  }

  // None when another output already holds the logger.
  static std::shared_ptr<Capture> global() {
    static std::shared_ptr<Capture> capture = [] {
      auto c = std::make_shared<Capture>();
      return install({c}) ? c : nullptr;
    }();
    return capture;
  }

 private:
  std::mutex mutex_;
  std::vector<Record> records_;
};

inline std::optional<std::string> field_of(const Record& record, std::string_view key) {
  for (const auto& f : record.fields)
    if (f.key == key) return f.value;
  return std::nullopt;
}

}  // namespace quarvel::log::testing
