#pragma once
// A value behind an ordinary mutex, reachable only while the lock is held.
#include <memory>
#include <mutex>
#include <utility>

namespace kw {

template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(mutex_, value_); }

  // A copy of the value, taken under the lock.
  T get() {
    std::lock_guard l(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard l(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// A reference-counted guarded cell: tasks keep their own reference after the command
// that started them returned.
template <class T>
using Shared = std::shared_ptr<Guarded<T>>;

template <class T, class... Args>
Shared<T> make_shared_cell(Args&&... args) {
  return std::make_shared<Guarded<T>>(T(std::forward<Args>(args)...));
}

}  // namespace kw
