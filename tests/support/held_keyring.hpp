#pragma once
// A keyring that does not answer: every opening waits at the latch until the test releases
// it, and then fails.
#include <string>

#include "platform/credential_backend.hpp"
#include "support/latch.hpp"

namespace kw::test {

class HeldKeyring : public platform::CredentialBackend {
 public:
  std::expected<std::unique_ptr<platform::CredentialEntry>, std::string> open(std::string_view, std::string_view,
                                                                            platform::Deadline) override {
    latch.arrive_and_wait();
    return std::unexpected("no answer");
  }
  Latch latch;
};

}  // namespace kw::test
