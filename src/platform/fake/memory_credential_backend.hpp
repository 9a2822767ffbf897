/*
 * Entries live in one map under a joined service and user key, and the handles from open() read,
 * write and remove them there. A handle holds its store by shared pointer plus the key, so it
 * touches the map only when used and opening alone creates nothing. One mutex guards entries,
 * scripted failures and the call count. The count rises before a failure is looked up, so failed
 * calls count too.
 */
#pragma once
// Test double of the credential store: entries in memory, and a failure that each step
// can be told to report.
#include <map>
#include <mutex>
#include <utility>

#include "platform/credential_backend.hpp"

namespace kw::platform::fake {

class MemoryCredentialBackend : public CredentialBackend,
                                public std::enable_shared_from_this<MemoryCredentialBackend> {
 public:
  // Names the call that fail() makes report an error; open is the backend's own call, the others
  // belong to the entry.
  enum class Step { open, read, write, remove };

  // Answers at once, whatever the deadline.
  std::expected<std::unique_ptr<CredentialEntry>, std::string> open(std::string_view service, std::string_view user,
                                                                    Deadline) override {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (failures_.open) return std::unexpected(*failures_.open);
    // shared_from_this() needs the backend to be owned by a shared_ptr already; on a plain object
    // it throws. The newline keeps pairs apart: "ab" with "c" gives a different key from "a" with
    // "bc".
    return std::make_unique<Entry>(shared_from_this(), std::string(service) + "\n" + std::string(user));
  }

  // From now on `step` fails with `error`.
  void fail(Step step, std::string error) {
    std::lock_guard lock(mutex_);
    failure(step) = std::move(error);
  }

  // The raw blob of an entry, as the store keeps it.
  std::optional<Blob> blob(std::string_view service, std::string_view user) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(std::string(service) + "\n" + std::string(user));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Plants or replaces a blob directly, without counting a call or meeting a scripted failure.
  void put_blob(std::string_view service, std::string_view user, Blob blob) {
    std::lock_guard lock(mutex_);
    entries_[std::string(service) + "\n" + std::string(user)] = std::move(blob);
  }

  // Every call of any kind that reached the store.
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  struct Failures {
    std::optional<std::string> open, read, write, remove;
  };

  // The caller holds the mutex, since this returns a reference into the shared failures.
  std::optional<std::string>& failure(Step step) {
    switch (step) {
      case Step::open: return failures_.open;
      case Step::read: return failures_.read;
      case Step::write: return failures_.write;
      case Step::remove: break;
    }
    return failures_.remove;
  }

  class Entry : public CredentialEntry {
   public:
    Entry(std::shared_ptr<MemoryCredentialBackend> store, std::string key)
        : store_(std::move(store)), key_(std::move(key)) {}

    std::expected<std::optional<Blob>, std::string> read() override {
      std::lock_guard lock(store_->mutex_);
      ++store_->calls_;
      if (store_->failures_.read) return std::unexpected(*store_->failures_.read);
      const auto it = store_->entries_.find(key_);
      // A missing entry is a success without a blob, distinct from a failed read.
      if (it == store_->entries_.end()) return std::optional<Blob>();
      return std::optional<Blob>(it->second);
    }

    std::expected<void, std::string> write(const Blob& blob) override {
      std::lock_guard lock(store_->mutex_);
      ++store_->calls_;
      if (store_->failures_.write) return std::unexpected(*store_->failures_.write);
      store_->entries_[key_] = blob;
      return {};
    }

    std::expected<bool, std::string> remove() override {
      std::lock_guard lock(store_->mutex_);
      ++store_->calls_;
      if (store_->failures_.remove) return std::unexpected(*store_->failures_.remove);
      // False means there was nothing to remove, which is not an error.
      return store_->entries_.erase(key_) > 0;
    }

   private:
    std::shared_ptr<MemoryCredentialBackend> store_;
    std::string key_;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Blob> entries_;
  Failures failures_;
  int calls_ = 0;
};

}  // namespace kw::platform::fake
