#pragma once

// The records of one target as the process-wide logger delivers them, for tests that check a
// component's log lines. The logger takes its outputs once per process, so the capture is
// installed once and shared; none when another output already holds the logger.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"

namespace quarvel::log::testing {

class CapturedLog : public Output {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }

  // Level and message of the records of `target` so far, which are then forgotten.
  std::vector<std::pair<Level, std::string>> take(std::string_view target) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<Level, std::string>> out;
    std::vector<Record> rest;
    for (auto& r : records_) {
      if (r.target == target)
        out.emplace_back(r.level, r.message);
      else
        rest.push_back(std::move(r));
    }
    records_ = std::move(rest);
    return out;
  }

  // The whole records of `target` so far; every record so far, of any target, is then forgotten.
  std::vector<Record> take_records(std::string_view target) {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (auto& r : records_)
      if (r.target == target) out.push_back(std::move(r));
    records_.clear();
    return out;
  }

  bool contains(std::string_view target, Level level, std::string_view message) {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_)
      if (r.target == target && r.level == level && r.message == message) return true;
    return false;
  }

  // Every record so far, of every target; kept until clear().
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

  // Messages of `target` that hold `part`, and whether there is one.
  std::vector<std::string> matching(std::string_view target, std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_)
      if (r.target == target && r.message.find(part) != std::string::npos) out.push_back(r.message);
    return out;
  }
  bool has(std::string_view target, std::string_view part) const {
    return !matching(target, part).empty();
  }

  static std::shared_ptr<CapturedLog> global() {
    static std::shared_ptr<CapturedLog> capture = [] {
      auto c = std::make_shared<CapturedLog>();
      return install({c}) ? c : nullptr;
    }();
    return capture;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// The value of the record's field `key`, none when it has no such field.
inline std::optional<std::string> field_of(const Record& record, std::string_view key) {
  for (const auto& f : record.fields)
    if (f.key == key) return f.value;
  return std::nullopt;
}

}  // namespace quarvel::log::testing
