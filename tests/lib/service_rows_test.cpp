// The service client's rows: arguments read before anything is sent, results as the page
// receives them.
#include <gtest/gtest.h>

#include "core/credential_store.hpp"
#include "core/http/client.hpp"
#include "fixtures.hpp"
#include "lib/dispatch.hpp"
#include "platform/fake/memory_credential_backend.hpp"
#include "support/fake_service.hpp"

using namespace kw;
using test::Reply;

namespace {

// Runs commands through the real dispatcher against a fake service, with credentials kept in
// memory. Each test starts with its own service, keyring and desk, so no sign-in carries over from
// another test.
class ServiceRows : public ::testing::Test {
 protected:
  void SetUp() override {
    core::use_credential_backend(keyring);
    desk.core->base_url = service.base_url();
    desk.core->api_client = core::http::Client::create({.user_agent = "kestrowl"});
  }
  // The backend is set through a free function and would outlive this object, so it is reset
  // before the next test.
  void TearDown() override { core::use_credential_backend(nullptr); }

  std::string call(std::string name, std::string_view args) {
    auto resolver = std::make_shared<test::RecordingResolver>();
    EXPECT_TRUE(lib::dispatch_command(*desk.app, test::call_with(std::move(name), args, resolver)));
    // The answer may come from another thread after dispatch returns, so the call blocks until it
    // arrives. The resolver is shared with the command to keep it alive until then.
    return resolver->wait().text();
  }

  test::FakeService service;
  std::shared_ptr<platform::fake::MemoryCredentialBackend> keyring =
      std::make_shared<platform::fake::MemoryCredentialBackend>();
  // Members are destroyed in reverse order, so the desk lets go of its core before the service
  // named by base_url is gone.
  test::Desk desk;
};

}  // namespace

TEST_F(ServiceRows, UnreadableArgumentsSendNothing) {
  EXPECT_EQ(call("login", R"({"email":"a@b.c"})"), "reject: command login missing required key password");
  EXPECT_TRUE(call("login", R"({"email":"a@b.c","password":5})").starts_with("reject: invalid args `password`"));
  // A null is refused although a missing key is accepted and takes its default.
  EXPECT_TRUE(call("save_profile", R"({"profile":{"directions":[],"stack":null}})")
                  .starts_with("reject: invalid args `profile` for command `save_profile`"));
  EXPECT_EQ(call("render_diagram", R"({"source":"a"})"), "reject: command render_diagram missing required key theme");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ServiceRows, ResultsAsThePageReceivesThem) {
  // The routes must be in place before the first call. The far expiry date keeps the session valid
  // throughout.
  service.on("POST", "/auth/login",
             Reply::json(200, R"({"accessToken":"t","refreshToken":"r","expiresAt":"2999-01-01T00:00:00Z"})"));
  service.on("GET", "/me/directions", Reply::json(200, R"([{"key":"qa","name":"QA"}])"));
  service.on("POST", "/diagram/render", Reply::text(200, "<svg/>", "image/svg+xml"));
  service.on("POST", "/auth/logout", Reply::empty(204));
  // The unknown key is ignored, and the tokens from the service do not appear in the page's
  // answer.
  EXPECT_EQ(call("login", R"({"email":"a@b.c","password":"pw","core":"ignored"})"), R"({"ok":true,"error":null})");
  EXPECT_EQ(call("list_directions", "{}"), R"([{"key":"qa","name":"QA"}])");
  // The SVG text reaches the page as a JSON string, hence the quotes.
  EXPECT_EQ(call("render_diagram", R"({"source":"graph TD","theme":"dark"})"), R"("<svg/>")");
  // An empty profile is a valid one: every key takes its default.
  service.on("PUT", "/me/profile", Reply::empty(204));
  EXPECT_EQ(call("save_profile", R"({"profile":{}})"), "null");
  EXPECT_EQ(service.requests().back().body, R"({"directions":[],"stack":"","codeLanguage":"","answerStyle":""})");
  EXPECT_EQ(call("logout", "{}"), "null");
  // Only the prefix is compared, so the wording of the error stays free.
  EXPECT_EQ(call("me", "{}").substr(0, 8), "reject: ");  // signed out now
}
