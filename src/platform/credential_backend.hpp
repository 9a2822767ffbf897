#pragma once
// The system's credential store, reduced to what the program needs: one entry, addressed
// by a service name and a user name, holding a secret blob. The Linux backend uses the
// Secret Service; there is never a plaintext fallback. platform/backends.hpp makes it.
// Calls block their thread, never past the deadline given to `open`: a store that has not
// answered by then fails. Calls may come from several threads at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::platform {

using Blob = std::vector<std::uint8_t>;
using Deadline = std::chrono::steady_clock::time_point;

// Every call of an entry ends by the deadline it was opened with.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The stored blob; nullopt when there is no such entry.
  virtual std::expected<std::optional<Blob>, std::string> read() = 0;
  // Creates or replaces the entry.
  virtual std::expected<void, std::string> write(const Blob& blob) = 0;
  // True when an entry was deleted, false when there was none.
  virtual std::expected<bool, std::string> remove() = 0;
};

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // Fails when the store cannot be reached by `deadline`.
  virtual std::expected<std::unique_ptr<CredentialEntry>, std::string> open(std::string_view service,
                                                                            std::string_view user,
                                                                            Deadline deadline) = 0;
};

}  // namespace kw::platform
