#pragma once
// A shared state pointed at a fresh fake service, with the in-memory credential store
// and a recording page attached.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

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

inline std::string auth_body(std::string_view access, std::string_view refresh,
                             std::string_view expires = "2999-01-01T00:00:00Z") {
  return fmt::format(R"({{"accessToken":"{}","refreshToken":"{}","expiresAt":"{}"}})", access, refresh, expires);
}

}  // namespace kw::test
