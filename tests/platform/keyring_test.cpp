// The credential store on the real Secret Service. The Keyring cases run inside
// scripts/with-keyring (a private D-Bus session with gnome-keyring); the NoSessionBus
// case runs in its own process with no bus to reach.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/identity.hpp"
#include "core/credential_store.hpp"
#include "platform/backends.hpp"
#include "support/env.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace kw;
using namespace kw::core;
using kw::test::run;

namespace {

template <class F>
std::string logged(F f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(Keyring, RoundTripThroughTheSecretService) {
  if (std::getenv("KW_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "run through scripts/with-keyring";
  use_credential_backend(nullptr);  // the system's store

  const std::string token = "refresh-\xF0\x9F\x98\x80-1";
  EXPECT_EQ(logged([&] { run(save_refresh_token(token)); }), "[keyring] refresh token saved\n");
  EXPECT_EQ(run(load_refresh_token()), token);

  // The stored secret is the UTF-16LE blob under the application identifier.
  auto entry = platform::make_credential_backend()->open(config::credential_service(), credential_user,
                                                        std::chrono::steady_clock::now() + credential_store_bound);
  ASSERT_TRUE(entry) << entry.error();
  auto blob = (*entry)->read();
  ASSERT_TRUE(blob && *blob);
  EXPECT_EQ(**blob, *encode_credential_blob(token));

  EXPECT_EQ(logged([] { run(save_refresh_token("refresh-2")); }), "[keyring] refresh token saved\n");
  EXPECT_EQ(run(load_refresh_token()), "refresh-2");  // replaced, not added

  EXPECT_EQ(logged([] { run(clear_refresh_token()); }), "[keyring] refresh token cleared\n");
  std::optional<std::string> loaded = "x";
  EXPECT_EQ(logged([&] { loaded = run(load_refresh_token()); }), "");
  EXPECT_FALSE(loaded);
  EXPECT_EQ(logged([] { run(clear_refresh_token()); }), "");
}

TEST(NoSessionBus, StoreIsUnavailableAndNothingIsWritten) {
  test::TempDir home;
  test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string())
      .unset("DISPLAY")
      .set("HOME", home.path().string())
      .set("XDG_DATA_HOME", (home.path() / "data").string())
      .set("XDG_CONFIG_HOME", (home.path() / "config").string());
  use_credential_backend(nullptr);

  const auto save_lines = logged([] { run(save_refresh_token("refresh-1")); });
  EXPECT_TRUE(save_lines.starts_with("[keyring] unavailable: ")) << save_lines;
  EXPECT_EQ(std::count(save_lines.begin(), save_lines.end(), '\n'), 1);
  EXPECT_EQ(save_lines.find("refresh-1"), std::string::npos);

  std::optional<std::string> loaded = "x";
  EXPECT_TRUE(logged([&] { loaded = run(load_refresh_token()); }).starts_with("[keyring] unavailable: "));
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(logged([] { run(clear_refresh_token()); }).starts_with("[keyring] unavailable: "));

  // Never a plaintext fallback: nothing was written anywhere under the home folder.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}
