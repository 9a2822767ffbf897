// The credential store on the real Secret Service. The Keyring cases run inside
// scripts/with-keyring (a private D-Bus session with gnome-keyring), the SilentService cases
// inside scripts/with-silent-secrets (a Secret Service that never answers); the NoSessionBus
// case runs in its own process with no bus to reach.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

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

// Whether `call` ended within `limit`. It runs on a thread of its own, left where it stands
// when it hangs, so that the test fails instead of waiting with it.
bool ends_within(std::chrono::seconds limit, std::function<void()> call) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([done, call = std::move(call)] {
    call();
    done->set_value();
  }).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

// Long enough for any machine, far short of the bus's own time-outs (25 s a call).
constexpr std::chrono::seconds watchdog{15};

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

TEST(SilentService, EveryCallEndsAtItsBoundAndSaysWhy) {
  if (std::getenv("KW_SILENT_SECRETS") == nullptr) GTEST_SKIP() << "run through scripts/with-silent-secrets";
  using namespace std::chrono_literals;
  use_credential_backend(nullptr, 300ms);
  const std::string no_answer = "[keyring] unavailable: the Secret Service did not answer in time\n";
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"opening ahead", [] { open_credential_store(); }},
      {"save", [] { run(save_refresh_token("refresh-1")); }},
      {"load", [] { EXPECT_FALSE(run(load_refresh_token())); }},
      {"clear", [] { run(clear_refresh_token()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const bool ended = ends_within(watchdog, c.call);
    const auto lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << "still waiting for the Secret Service";
    // Opening ahead leaves its failure for the first use to report.
    EXPECT_EQ(lines, c.name == std::string("opening ahead") ? "" : no_answer);
  }
}

TEST(SilentService, TheRealBoundEndsASave) {
  if (std::getenv("KW_SILENT_SECRETS") == nullptr) GTEST_SKIP() << "run through scripts/with-silent-secrets";
  use_credential_backend(nullptr);
  std::string lines;
  EXPECT_TRUE(ends_within(watchdog, [&] { lines = logged([] { run(save_refresh_token("refresh-1")); }); }));
  EXPECT_EQ(lines, "[keyring] unavailable: the Secret Service did not answer in time\n");
}
