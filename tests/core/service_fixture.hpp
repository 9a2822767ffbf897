#pragma once
// A shared state pointed at a fresh fake service, with the in-memory credential store
// and a recording page attached.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/runtime.hpp"
#include "config/identity.hpp"
#include "core/app_core.hpp"
#include "core/credential_store.hpp"
#include "platform/fake/memory_credential_backend.hpp"
#include "shell/fake/recording_app_handle.hpp"
#include "support/env.hpp"
#include "support/fake_service.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace kw::test {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("KW_BASE_URL", service.base_url()).set("APPDATA", data.path().string());
    core::use_credential_backend(keyring);
    core = core::app_core_new();
    core::attach_app(*core, page);
  }

  void TearDown() override { core::use_credential_backend(nullptr); }

  // Signed in with a token set that expires `left` from now.
  void sign_in(std::chrono::seconds left = std::chrono::hours(1), std::string access = "access-1",
               std::string refresh = "refresh-1") {
    const auto at = std::chrono::system_clock::now() + left;
    const auto secs = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch());
    DateTime expiry{secs.count(),
                    static_cast<std::uint32_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch() - secs).count()),
                    0};
    core->tokens->set(core::TokenSet{std::move(access), std::move(refresh), expiry});
  }

  // The service client with bounds this short instead of the real ones.
  void use_timeouts(std::chrono::milliseconds reply, std::chrono::milliseconds between_bytes) {
    core->api_client = core::http::Client::create({.user_agent = "kestrowl", .timeouts = {reply, between_bytes}});
  }

  void store_refresh(std::string_view token) {
    keyring->put_blob(config::credential_service(), core::credential_user, *core::encode_credential_blob(token));
  }

  std::optional<std::string> stored_refresh() const {
    auto blob = keyring->blob(config::credential_service(), core::credential_user);
    if (!blob) return std::nullopt;
    return *core::decode_credential_blob(*blob);
  }

  std::optional<std::string> held_access() const {
    auto held = core->tokens->get();
    if (!held) return std::nullopt;
    return held->access;
  }

  FakeService service;
  TempDir data;
  ScopedEnv env;
  std::shared_ptr<platform::fake::MemoryCredentialBackend> keyring =
      std::make_shared<platform::fake::MemoryCredentialBackend>();
  std::shared_ptr<shell::fake::RecordingAppHandle> page = std::make_shared<shell::fake::RecordingAppHandle>();
  std::unique_ptr<core::AppCore> core;
};

// Every status other than 1xx and 2xx that the service, or a proxy in front of it, answers with.
inline std::vector<std::uint16_t> failure_statuses() {
  return {300, 301, 302, 303, 304, 305, 307, 308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412,
          413, 414, 415, 416, 417, 418, 421, 422, 423, 424, 425, 426, 428, 429, 431, 451, 500, 501, 502, 503, 504,
          505, 506, 507, 508, 510, 511};
}

// A reply of that status with the service's error body; a 304 carries no body.
inline Reply failure_reply(std::uint16_t status) {
  return status == 304 ? Reply::empty(status) : Reply::json(status, R"({"error":"maintenance"})");
}

// The statuses by which the service refuses a refresh token: only these give a sign-in up.
inline bool refuses_sign_in(std::uint16_t status) { return status == 400 || status == 401 || status == 403; }

inline std::string auth_body(std::string_view access, std::string_view refresh,
                             std::string_view expires = "2999-01-01T00:00:00Z") {
  return fmt::format(R"({{"accessToken":"{}","refreshToken":"{}","expiresAt":"{}"}})", access, refresh, expires);
}

}  // namespace kw::test
