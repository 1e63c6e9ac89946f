#pragma once

// A value behind a mutex that remembers a holder who left by an exception: the value may be
// half-updated then, so every later lock fails with the poison text instead of trusting it.

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace quarvel::voice {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    explicit Guard(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&&) noexcept = default;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T* operator->() { return &owner_->value_; }
    T& operator*() { return owner_->value_; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  // The held lock, or the poison text; a poisoned lock is released again before returning.
  [[nodiscard]] std::expected<Guard, std::string> lock() {
    Guard guard(*this);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLockText));
    return guard;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // under mutex_
  T value_;
};

}  // namespace quarvel::voice
