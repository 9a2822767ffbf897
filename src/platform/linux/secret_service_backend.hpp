#pragma once
// The Secret Service form of the credential store. This header names no libsecret type.
#include <memory>

#include "platform/credential_backend.hpp"

namespace kw::platform::secret_service {

// Never a plaintext fallback: opening an entry fails when no Secret Service answers.
std::shared_ptr<CredentialBackend> make_credential_backend();

}  // namespace kw::platform::secret_service
