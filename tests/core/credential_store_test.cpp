/*
 * Checks how the refresh token is stored through a replaceable credential backend. A token is
 * encoded as UTF-16 little endian, checked against a size limit and only then handed to the
 * backend; loading reverses this. Failures do not reach the caller as errors: they become one
 * "[keyring]" line on standard error, and a load gives nothing. The last test holds calls inside
 * the backend to show that they do not use up the runtime's workers.
 */
#include "core/credential_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/runtime.hpp"
#include "config/identity.hpp"
#include "platform/fake/memory_credential_backend.hpp"
#include "support/held_keyring.hpp"
#include "support/run_task.hpp"

using namespace kw;
using namespace kw::core;
using kw::test::run;
using platform::Blob;
using Step = platform::fake::MemoryCredentialBackend::Step;

namespace {

class CredentialStore : public ::testing::Test {
 protected:
  void SetUp() override { use_credential_backend(store); }
  // The backend is set outside the fixture, so it is taken away again before the next test
  // installs its own.
  void TearDown() override { use_credential_backend(nullptr); }

  // Stores raw bytes without the encoder, which is how the tests get malformed blobs in.
  void put(Blob blob) { store->put_blob(config::credential_service(), credential_user, std::move(blob)); }
  std::optional<Blob> blob() const { return store->blob(config::credential_service(), credential_user); }

  // Runs `f` and gives what it wrote on standard error.
  template <class F>
  std::string logged(F f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }

  std::shared_ptr<platform::fake::MemoryCredentialBackend> store =
      std::make_shared<platform::fake::MemoryCredentialBackend>();
};

}  // namespace

// Worked through for U+1F600: less 0x10000 it is 0xF600, whose upper ten bits give 0xD83D and
// lower ten 0xDE00. With the low byte first that is 3d d8 00 de.
TEST_F(CredentialStore, BlobIsUtf16LittleEndian) {
  EXPECT_EQ(*encode_credential_blob("Az"), (Blob{'A', 0, 'z', 0}));
  EXPECT_EQ(*encode_credential_blob("é"), (Blob{0xe9, 0}));
  // An emoji outside the basic plane takes two units: four bytes.
  EXPECT_EQ(*encode_credential_blob("\xF0\x9F\x98\x80"), (Blob{0x3d, 0xd8, 0x00, 0xde}));
  EXPECT_EQ(*decode_credential_blob(Blob{0x3d, 0xd8, 0x00, 0xde, 'x', 0}), "\xF0\x9F\x98\x80x");
  EXPECT_EQ(*decode_credential_blob(Blob{}), "");
}

TEST_F(CredentialStore, SizeLimitCountsUnitsAndIsCheckedBeforeTheStore) {
  EXPECT_TRUE(encode_credential_blob(std::string(1280, 'a')));
  EXPECT_FALSE(encode_credential_blob(std::string(1281, 'a')));
  std::string emoji;
  // Each emoji is four bytes in UTF-8 but two units in UTF-16, so 640 of them reach the limit of
  // 1,280 units exactly and one more letter exceeds it.
  for (int i = 0; i < 640; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(encode_credential_blob(emoji));  // 1,280 units
  EXPECT_FALSE(encode_credential_blob(emoji + "a"));

  store->fail(Step::open, "must not be reached");
  const auto lines = logged([&] { run(save_refresh_token(std::string(1281, 'a'))); });
  EXPECT_TRUE(lines.starts_with("[keyring] save failed: ")) << lines;
  EXPECT_EQ(store->calls(), 0);
  // The log must not contain any of the token, even when saving it fails.
  EXPECT_EQ(lines.find("aaaa"), std::string::npos);
}

TEST_F(CredentialStore, RoundTripAndLines) {
  EXPECT_EQ(logged([] { run(save_refresh_token("tok-\xF0\x9F\x98\x80")); }), "[keyring] refresh token saved\n");
  EXPECT_EQ(run(load_refresh_token()), "tok-\xF0\x9F\x98\x80");
  EXPECT_EQ(logged([] { run(clear_refresh_token()); }), "[keyring] refresh token cleared\n");
  // Nothing stored: none, and no line, for loading and deleting alike.
  std::optional<std::string> loaded = "x";
  // The variable starts with a value, so finding it empty proves that the load returned nothing.
  EXPECT_EQ(logged([&] { loaded = run(load_refresh_token()); }), "");
  EXPECT_FALSE(loaded);
  EXPECT_EQ(logged([] { run(clear_refresh_token()); }), "");
}

TEST_F(CredentialStore, UnreadableBlobs) {
  struct Case {
    Blob blob;
  } cases[] = {
      {{'a', 0, 'b'}},        // odd length
      {{0x3d, 0xd8}},         // lone high surrogate at the end
      {{0x3d, 0xd8, 'a', 0}}, // high surrogate followed by no low one
      {{0x00, 0xde}},         // lone low surrogate
  };
  for (const auto& c : cases) {
    put(c.blob);
    std::optional<std::string> loaded = "x";
    const auto lines = logged([&] { loaded = run(load_refresh_token()); });
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(lines.starts_with("[keyring] load failed: ")) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  }
}

TEST_F(CredentialStore, BackendFailuresBecomeLines) {
  store->fail(Step::open, "no bus");
  EXPECT_EQ(logged([] { run(save_refresh_token("t")); }), "[keyring] unavailable: no bus\n");
  EXPECT_EQ(logged([] { EXPECT_FALSE(run(load_refresh_token())); }), "[keyring] unavailable: no bus\n");
  EXPECT_EQ(logged([] { run(clear_refresh_token()); }), "[keyring] unavailable: no bus\n");

  // The failure set for open stays in force over all three calls above. A new backend is needed
  // for calls to get as far as read, write and remove.
  store = std::make_shared<platform::fake::MemoryCredentialBackend>();
  use_credential_backend(store);
  store->fail(Step::read, "locked");
  store->fail(Step::write, "denied");
  store->fail(Step::remove, "busy");
  EXPECT_EQ(logged([] { run(save_refresh_token("t")); }), "[keyring] save failed: denied\n");
  EXPECT_EQ(logged([] { EXPECT_FALSE(run(load_refresh_token())); }), "[keyring] load failed: locked\n");
  EXPECT_EQ(logged([] { run(clear_refresh_token()); }), "[keyring] delete failed: busy\n");
}

// Calls the keyring holds never take the runtime's workers: with one hanging call for every
// worker, other tasks still run.
TEST_F(CredentialStore, HangingCallsLeaveTheWorkersFree) {
  using namespace std::chrono_literals;
  // Loading returns a value, so it is wrapped to fit the same Task<> signature as the other two.
  const std::pair<const char*, std::function<Task<>()>> calls[] = {
      {"save", [] { return save_refresh_token("t"); }},
      {"load", []() -> Task<> { (void)co_await load_refresh_token(); }},
      {"clear", [] { return clear_refresh_token(); }},
  };
  const unsigned workers = runtime().worker_count();
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto held = std::make_shared<test::HeldKeyring>();
    use_credential_backend(held);
    std::atomic<unsigned> ended = 0;
    ::testing::internal::CaptureStderr();
    // The call and the counter are passed as parameters and not captured: parameters live in the
    // coroutine's frame, while captures would die with the temporary lambda.
    for (unsigned i = 0; i < workers; ++i)
      runtime().spawn([](std::function<Task<>()> c, std::atomic<unsigned>& n) -> Task<> {
        co_await c();
        ++n;
      }(call, ended));
    // Once as many calls as there are workers have arrived in the backend, the empty task below
    // can finish only if a worker is still free.
    ASSERT_TRUE(held->latch.wait_arrived(workers));
    const bool stalled = runtime().block_on_until([]() -> Task<> { co_return; }(), std::chrono::steady_clock::now() + 5s);
    // The tasks count through a reference to the local counter, so the loop below waits for every
    // one before that variable goes out of scope.
    held->latch.release();
    while (ended < workers) std::this_thread::sleep_for(1ms);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(stalled) << "every worker waits for the keyring";
  }
}
